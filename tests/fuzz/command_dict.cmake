# The libFuzzer dictionary of fuzz_command_sequence (command_sequence.dict),
# made from the command table: every command word of
# src/shell/command_table.cpp that the command targets run (all but those of
# fuzzRefusedCommands in fuzz_support.h), each as a line start ("\n" before
# it, a space after it), then the spot names of the input's first line and
# the argument words the commands take most.
#
#   cmake -DSOURCE=<repository> -DMODE=write -P tests/fuzz/command_dict.cmake
#       writes tests/fuzz/command_sequence.dict;
#   cmake -DSOURCE=<repository> -DMODE=check -P tests/fuzz/command_dict.cmake
#       fails when the file in the repository is not what the table gives
#       (a ctest of the normal build runs this, so a new command cannot be
#       left out).
set(dict ${SOURCE}/tests/fuzz/command_sequence.dict)

file(READ ${SOURCE}/src/shell/command_table.cpp table)
string(REGEX MATCHALL "\\{\"[a-z0-9_]+\", [A-Za-z0-9_]+, -?[0-9]+\\}" rows "${table}")
file(READ ${SOURCE}/tests/fuzz/fuzz_support.h support)
string(REGEX MATCH "fuzzRefusedCommands = \\{[^}]*\\}" refusedBlock "${support}")
string(REGEX MATCHALL "\"[a-z0-9_]+\"" refused "${refusedBlock}")
if(NOT rows OR NOT refused)
  message(FATAL_ERROR "command_dict.cmake: no command table rows or no refused commands found")
endif()

set(text "# Dictionary of fuzz_command_sequence (libFuzzer -dict), made by\n")
string(APPEND text "# command_dict.cmake from the command table: do not edit, run it again.\n")
string(APPEND text "# Command words at a line start:\n")
set(count 0)
foreach(row ${rows})
  string(REGEX REPLACE "^\\{\"([a-z0-9_]+)\".*" "\\1" word "${row}")
  list(FIND refused "\"${word}\"" at)
  if(at EQUAL -1)
    string(APPEND text "\"\\x0a${word} \"\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
string(APPEND text "# Spot names (the first line):\n")
foreach(spot river turn flop)
  string(APPEND text "\"${spot}\\x0a\"\n")
endforeach()
string(APPEND text "# Arguments:\n")
foreach(argument " block" " steps" " seconds" " turns" " rivers" " OOP" " IP" " r:0" ":c" ":b50" ":b100"
                 " fraction" " on" " off" " $solver_ev_oop" " 0" " 1" " 2")
  string(APPEND text "\"${argument}\"\n")
endforeach()

if(MODE STREQUAL "write")
  file(WRITE ${dict} "${text}")
  message(STATUS "wrote ${dict}: ${count} command words")
elseif(MODE STREQUAL "check")
  if(NOT EXISTS ${dict})
    message(FATAL_ERROR "${dict} is missing; run: cmake -DSOURCE=. -DMODE=write -P tests/fuzz/command_dict.cmake")
  endif()
  file(READ ${dict} current)
  if(NOT current STREQUAL text)
    message(FATAL_ERROR "${dict} does not list the command table's words; run: "
                        "cmake -DSOURCE=. -DMODE=write -P tests/fuzz/command_dict.cmake")
  endif()
else()
  message(FATAL_ERROR "MODE must be write or check")
endif()
