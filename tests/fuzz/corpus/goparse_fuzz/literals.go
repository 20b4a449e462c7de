package d

var s = `raw
string` + "\u00e9\x41" + '\n'
// comment
func (r R) m(a ...int) chan<- <-chan int { go r.m(); defer func(){}(); return nil }
