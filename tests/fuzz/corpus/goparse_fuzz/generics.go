package a

import "fmt"

type T[K comparable, V any] struct {
	m map[K]V
}

func (t *T[K, V]) Get(k K) (V, bool) {
	v, ok := t.m[k]
	return v, ok
}

func main() {
	for i := range 10 {
		fmt.Println(i)
	}
}
