package c

func f( {
	x := [}
	/* unterminated
