package b

var x = func() int {
	switch y := 3; {
	case y > 2:
		return 1
	}
	select {}
}

const (
	A = iota
	B
)
