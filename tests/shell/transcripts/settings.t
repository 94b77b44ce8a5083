# Engine and machine settings commands.

=== set_simd_level checks its range and reads a number prefix
< set_simd_level 0
< set_simd_level 9
< set_simd_level 8x
< set_simd_level x
< set_simd_level 99999999999
> ERROR: set_simd_level incorrect or missing argument
> ERROR: set_simd_level incorrect or missing argument
> set_simd_level ok!
> ERROR: Invalid value
> ERROR: Invalid value

=== algorithm commands answer front ends
< list_algorithms
< get_curr_alg
< set_algorithm whatever
> auto,Automatic selection (Kel CFR if enough RAM),Automatic selection
> kel_cfr,KEL_CFR,More volatile but faster and much better at low exploitabilities
> original_kel,Original Kel algorithm (about 2x faster than in 1.10),Uses less RAM; converges smoothly; less precise around 0
> kel_cfr
> set_algorithm ok!

=== switches accept exactly 0 and 1, enable_numa also fake
< enable_numa fake
< enable_numa 2
< enable_avx512 true
< enable_avx512 01
< enable_avx512 2
< enable_avx512 1
< enable_river_strategy 0
< enable_ui_notifications 1
< enable_progress_bar 0
< enable_adaptive_precision 1
> enable_numa ok!
> ERROR: enable_numa incorrect or missing argument
> ERROR: enable_avx512 incorrect or missing argument
> ERROR: enable_avx512 incorrect or missing argument
> ERROR: enable_avx512 incorrect or missing argument
> enable_avx512 ok!
> enable_river_strategy ok!
> enable_ui_notifications ok!
> enable_progress_bar ok!
> enable_adaptive_precision ok!

=== ranges of the numeric settings
< set_low_card 7
< set_low_card 6
< set_low_card 1
< set_precision 2.0001
< set_precision -2
< set_precision 2
< set_precision nan
< set_info_freq 0
< set_info_freq 10
< set_threads -3
< set_threads 6
< zk4_set_threads 0
< set_prefetch_mode 3
< set_prefetch_mode 0
< set_must_use_hole_cards 2
< set_must_use_hole_cards -1
< set_scheduler 2
< set_scheduler 0
< ignore_mem_check maybe
< ignore_mem_check on
< is_ready
> ERROR: set_low_card incorrect or missing argument
> set_low_card ok!
> ERROR: set_low_card incorrect or missing argument
> ERROR: set_precision incorrect or missing argument
> set_precision ok!
> set_precision ok!
> ERROR: set_precision incorrect or missing argument
> ERROR: set_info_freq incorrect or missing argument
> set_info_freq ok!
> set_threads ok!
> set_threads ok!
> zk4_set_threads ok!
> ERROR: set_prefetch_mode incorrect or missing argument
> set_prefetch_mode ok!
> set_must_use_hole_cards ok!
> ERROR: set_must_use_hole_cards incorrect or missing argument
> ERROR: set_scheduler incorrect or missing argument
> set_scheduler ok!
> ERROR: ignore_mem_check incorrect or missing argument
> ignore_mem_check ok!
> is_ready ok!

=== token counts are enforced
< set_threads
< is_ready now
> ERROR: set_threads incorrect or missing argument
> ERROR: is_ready incorrect or missing argument

=== is_ready prints nothing with suppressed ok lines
$ -k
< is_ready
< get_curr_alg
> kel_cfr

=== get_instruction_set names AVX2 on a processor that can run the program
< get_instruction_set
< zk4_get_instruction_set
> AVX2
> AVX2

=== show_memory and show_cpu_info end with END or the end string
! partial
< show_memory
< set_end_string E
< show_memory
< show_cpu_info
> Total Physical Memory:
> Available Phys Memory:
> END
> set_end_string ok!
> E
> Total Physical Memory:
> Available Phys Memory:
> E
> [x]  AVX2         [
> E
