=== verify_value
< set_value x 1.5
< verify_value x 1.0 0.5
< set_value x 0.5
< verify_value x 1.0 0.5
< set_value x 1.51
< verify_value x 1.0 0.5
< verify_value nosuch 1
< set_value s abc
< verify_value s 1
< verify_value x
< verify_value x 1 2 3
< set_value n nan
< verify_value n 1 1000
< verify_value x nan
> set_value ok!
> verify_value ok!
> set_value ok!
> verify_value ok!
> set_value ok!
> ERROR: verify_value unexpected value
> ERROR: verify_value invalid key
> set_value ok!
> ERROR: Invalid value
> ERROR: verify_value incorrect or missing argument
> ERROR: verify_value incorrect or missing argument
> set_value ok!
> ERROR: verify_value unexpected value
> ERROR: verify_value unexpected value

=== repeat
< repeat 2 a b
< repeat 0 x
< repeat 100000 x
< repeat 3
> a b
> a b
> END
> ERROR: repeat incorrect or missing argument
> ERROR: repeat incorrect or missing argument
> ERROR: repeat incorrect or missing argument

=== variables in byte order
$ -a Z=1 -a _a=2
< get_all_values
> Z 1
> _a 2
> build 1076
> build_date Jul 29 2021
> build_time 19:12:26
> END

=== default_value and get_value
< default_value build 9
< get_value build
< default_value fresh 9
< get_value fresh
< get_value zz
> default_value ok!
> build 1076
> default_value ok!
> fresh 9
> ERROR: get_value invalid key

=== echo
< echo #x
< echo hi
< echo a b
< echo
> hi
> a
> ERROR: echo incorrect or missing argument

=== sleep prints nothing and refuses negative pauses
< sleep 10
< sleep -1
< sleep 4294968
> ERROR: sleep incorrect or missing argument
> ERROR: sleep incorrect or missing argument

=== suppress ok lines
$ -k
< set_value a 1
< set_end_string E
< set_value b 2
> E
> E

=== stdout redirection and back
< stdoutredi out.txt
< echo hi
< stdoutredi_append out.txt
< echo more
< stdoutback
< echo back
= out.txt stdoutredi ok!
= out.txt hi
= out.txt stdoutredi_append ok!
= out.txt more
> stdoutback ok!
> back

=== failed redirection keeps standard output
< stdoutredi /no/such/dir/f
< echo still
> ERROR: stdoutredi freopen failed
> still
