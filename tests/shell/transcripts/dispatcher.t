=== help lists every command in byte order
< help
> add_info_line
> add_line
> build_tree
> calc_eq
> calc_eq_node
> calc_eq_pp
> calc_ev
> calc_ev_line
> calc_ev_pp
> calc_global_freq
> calc_line_freq
> calc_results
> check_game
> clear_lines
> combo_lock_node
> connect_to_workers
> cut_line
> default_value
> disconnect
> dump_tree
> echo
> enable_adaptive_precision
> enable_avx512
> enable_numa
> enable_progress_bar
> enable_river_strategy
> enable_ui_notifications
> estimate_schematic_tree
> eval_hand
> explo_partial
> force_line
> forget
> free_schematic_tree
> free_tree
> get_actual_compression
> get_all_values
> get_curr_alg
> get_instruction_set
> get_value
> get_worker_data
> get_worker_ev
> get_worker_strategy
> go
> help
> ignore_mem_check
> init_worker
> is_ready
> is_tree_present
> list_algorithms
> load_script
> load_tree
> lock_node
> node_count
> ping
> rebuild_all
> rebuild_forgotten_streets
> remove_line
> repeat
> reset_tree_info
> set_accuracy
> set_algorithm
> set_always_recalc
> set_board
> set_compression
> set_deck_distribution
> set_eff_stack
> set_end_string
> set_ev_boost
> set_hand_type_order
> set_info_freq
> set_isomorphism
> set_low_card
> set_must_use_hole_cards
> set_pot
> set_precision
> set_prefetch_mode
> set_rake
> set_range
> set_recalc_accuracy
> set_scheduler
> set_simd_level
> set_strategy
> set_threads
> set_value
> show_all_lines
> show_categories
> show_category_names
> show_children
> show_cpu_info
> show_effective_stack
> show_hand_order
> show_locked_combos
> show_memory
> show_metadata
> show_node
> show_probs
> show_range
> show_range_grid
> show_settings
> show_stats
> show_strategy
> show_strategy_pp
> show_tree_info
> show_tree_params
> skip_if_done
> sleep
> solve_all_splits
> solve_partial
> solver_time
> spawn
> stdoutback
> stdoutredi
> stdoutredi_append
> stop
> take_a_break
> traverse_subgames
> unlock_node
> verify_value
> wait_for_solver
> END

=== unknown words and case
< SET_VALUE a b
< LABEL:
> ERROR: Command SET_VALUE not recognized
> ERROR: Command LABEL: not recognized

=== argument count error
< set_value a
< echo after
> ERROR: set_value incorrect or missing argument
> after

=== terminate on error ends after the error line
$ -t
< set_value a
< echo after
> ERROR: set_value incorrect or missing argument
? 1

=== terminate on unknown command
$ -t
< nosuch
< echo after
> ERROR: Command nosuch not recognized
? 1

=== terminate on error ends at a redirected file that fills
$ -t
< stdoutredi /dev/full
< echo after
< stdoutback
> ERROR: stdoutredi can't write to file (errno 28)
? 1

=== terminate on error ends at an appended file that fills
$ -t
< echo before
< stdoutredi_append /dev/full
< echo after
> before
> ERROR: stdoutredi_append can't write to file (errno 28)
? 1

=== without terminate on error a redirected file that fills ends the redirection only
< stdoutredi /dev/full
< echo after
> ERROR: stdoutredi can't write to file (errno 28)
> after

=== exit codes
< exit 7x
? 7

=== exit without a number
< exit abc
< echo never
? 0

=== exit out of range
< exit 99999999999
? 0

=== two substitution passes and the echo switch
$ -o
< set_value a $b
< set_value b 5
< echo $a
> set_value a $b
> set_value ok!
> set_value b 5
> set_value ok!
> echo $b
> 5

=== end string follows every command
< set_end_string DONE
< nosuch
< set_value
< get_all_values
> set_end_string ok!
> DONE
> ERROR: Command nosuch not recognized
> DONE
> ERROR: set_value incorrect or missing argument
> DONE
> build 1076
> build_date Jul 29 2021
> build_time 19:12:26
> DONE

=== quotes and blanks split tokens
< set_value "a b" "x  y"
< get_value "a b"
< set_value q ab"cd"
< get_value q
< set_value r ab"cd"ef
< echo ""
< echo "" last
<      
> set_value ok!
> a b x  y
> set_value ok!
> q abcd
> ERROR: set_value incorrect or missing argument
> ERROR: echo incorrect or missing argument
> last

=== comments and invalid numbers
< # a comment
< repeat x a
< sleep 99999999999
> ERROR: Invalid value
> ERROR: Invalid value

=== colour on errors
$ -r
< nosuch
! escapes
! banner
> \e[1;35mQuandrel (linux) build 1076 (Jul 29 2021, 19:12:26) 
> \e[0m\e[0;31mERROR: Command nosuch not recognized
> \e[0m
