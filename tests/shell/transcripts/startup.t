=== banner
! banner
> Quandrel (linux) build 1076 (Jul 29 2021, 19:12:26) 

=== verbose banner
! banner
$ -v
> Quandrel (linux) build 1076 (Jul 29 2021, 19:12:26) 
> [verbosity 1]

=== variables from the command line
$ -a " x = 1 " -a "a==b" -c "get_value x" -c "get_value a" -c "get_value build_date"
> x 1
> a b
> build_date Jul 29 2021

=== invalid variable ends with 1 before commands run
$ -a "x=" -c "echo never"
> ERROR:  invalid variable
? 1

=== invalid variable forms
$ -a "ok=1" -a "a=b=c" -c "echo never"
> ERROR:  invalid variable
? 1

=== exit from a command ends before the script is looked at
$ -c "exit 3" nosuch.txt
? 3

=== missing script file
$ nosuch.txt
> ERROR: can't find file 'nosuch.txt'
? 1

=== missing script after commands ran
$ -c "echo first" nosuch.txt -d "echo never"
> first
> ERROR: can't find file 'nosuch.txt'
? 1

=== exit drops output not yet flushed
$ -c "echo hi" -c exit
? 0

=== script file with blanks in its name
+ my\ script.txt echo from-script
$ "my script.txt" -d "echo after"
> from-script
> after

=== version
$ --version
! partial
> 1076

=== bad port value is a command-line error
$ -p abc
? 1

=== port without server stays in console mode
$ -p 5000 -c "echo console"
> console
