=== line ends LF CR and CRLF
! escapes
! no-final-newline
< set_value a 1\r\nget_value a\rget_value build
> set_value ok!
> a 1
> build 1076

=== missing script
< load_script nofile.txt
> ERROR: load_script can't open file

=== end string inside a script
+ s.txt set_end_string DONE
+ s.txt get_value build
< load_script s.txt
> set_end_string ok!
> DONE
> build 1076
> DONE
> DONE

=== skip to a label across script boundaries
+ t.txt skip_if_done t.txt L
+ t.txt echo skipped
< load_script t.txt
< echo still
< exit 4
< LABEL: M
< echo still2
< LABEL: L
< echo after
> skip_if_done ok!
> after

=== nested scripts
+ outer.txt echo outer1
+ outer.txt load_script inner.txt
+ outer.txt echo outer2
+ inner.txt echo inner
< load_script outer.txt
> outer1
> inner
> outer2

=== a script that loads itself stops at the nesting limit
+ self.txt load_script self.txt
< load_script self.txt
< echo alive
! partial
> ERROR: load_script script nesting too deep
> alive

=== CR line ends in a script
! escapes
+ cr.txt echo one\recho two\r\necho three
< load_script cr.txt
> one
> two
> three
