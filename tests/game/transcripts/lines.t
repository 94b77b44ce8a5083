=== add_line refuses falling amounts and non-numbers
< add_line 10 5
< add_line x
< add_line 10 nan
< add_line 0 10 30 30
< force_line 20 10
> ERROR: add_line incorrect or missing argument
> ERROR: Invalid value
> ERROR: add_line incorrect or missing argument
> add_line ok!
> ERROR: force_line incorrect or missing argument

=== line commands that only print their ok line
< remove_line 99
< remove_line
< set_eff_stack 1000
< clear_lines
< free_schematic_tree
< add_line 10
< remove_line 10 0
< force_line 10 10
> remove_line ok!
> remove_line ok!
> set_eff_stack ok!
> clear_lines ok!
> free_schematic_tree ok!
> add_line ok!
> remove_line ok!
> force_line ok!

=== show_effective_stack needs a tree
< show_effective_stack
> ERROR: show_effective_stack missing/incorrect tree
