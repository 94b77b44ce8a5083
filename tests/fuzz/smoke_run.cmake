# Short run of one fuzz target: every seed, then new inputs for SECONDS
# seconds, in a scratch copy of the corpus, with the target's dictionary
# when DICT names one. Fails when the fuzzer reports a crash, a leak, a
# timeout or running out of memory.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${WORK})
set(dictionary)
if(DICT)
  set(dictionary -dict=${DICT})
endif()
execute_process(COMMAND ${FUZZER} ${dictionary} -max_total_time=${SECONDS} -timeout=30 -rss_limit_mb=4096
                        -max_len=65536 -print_final_stats=1 -artifact_prefix=${WORK}_ ${WORK}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "fuzzer ${FUZZER} failed (${result}); the input is in ${WORK}")
endif()
