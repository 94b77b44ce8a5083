# The libFuzzer dictionaries of the command targets, made from the words the
# program's `help` prints (every command of the command table but the
# front-end aliases "zk4_...", which are taken from the table's string
# literals) less those the targets refuse (fuzzRefusedCommands in
# fuzz_support.h), and the "LABEL:" line that skip_if_done looks for:
#   command_sequence.dict (fuzz_command_sequence): each word at a line start
#       ("\n" before it, a space after it), then the spot names of the
#       input's first line and the argument words the commands take most;
#   command.dict (fuzz_command, one command line): each word with a space
#       after it, then the same argument words.
#
#   cmake -DSOURCE=<repository> -DBINARY=<quandrel> -DMODE=write -P tests/fuzz/command_dict.cmake
#       writes both files;
#   cmake -DSOURCE=<repository> -DBINARY=<quandrel> -DMODE=check -P tests/fuzz/command_dict.cmake
#       fails when a file in the repository is not what help gives, naming
#       the words it misses (a ctest of the normal build runs this, so a new
#       command cannot be left out, however its table row is spelled).
cmake_policy(SET CMP0054 NEW)  # a quoted word in if() is never a variable
if(NOT SOURCE OR NOT BINARY)
  message(FATAL_ERROR "command_dict.cmake needs -DSOURCE=<repository> and -DBINARY=<quandrel>")
endif()
set(folder ${SOURCE}/tests/fuzz)

# The words of help: one command a line up to its END line (the banner and
# anything else that is no command word are left out).
string(RANDOM LENGTH 12 tag)
set(input ${CMAKE_CURRENT_BINARY_DIR}/command_dict_${tag}.in)
file(WRITE ${input} "help\n")
execute_process(COMMAND ${BINARY} INPUT_FILE ${input} OUTPUT_VARIABLE helpText RESULT_VARIABLE helpStatus
                ERROR_VARIABLE helpError)
file(REMOVE ${input})
string(REPLACE "\n" ";" helpLines "${helpText}")
set(words "")
set(ended FALSE)
foreach(line ${helpLines})
  if(line STREQUAL "END")
    set(ended TRUE)
    break()
  endif()
  if(line MATCHES "^[a-z0-9_]+$")
    list(APPEND words ${line})
  endif()
endforeach()
list(LENGTH words helpCount)
if(NOT helpStatus EQUAL 0 OR NOT ended OR helpCount LESS 50)
  message(FATAL_ERROR "command_dict.cmake: `help` of ${BINARY} gave status ${helpStatus} and ${helpCount} "
                      "words:\n${helpText}\n${helpError}")
endif()

# The aliases help leaves out: every "zk4_..." literal of the table.
file(READ ${SOURCE}/src/shell/command_table.cpp table)
string(REGEX MATCHALL "\"zk4_[a-z0-9_]+\"" aliases "${table}")
foreach(alias ${aliases})
  string(REPLACE "\"" "" alias ${alias})
  list(APPEND words ${alias})
endforeach()
list(REMOVE_DUPLICATES words)

file(READ ${folder}/fuzz_support.h support)
string(REGEX MATCH "fuzzRefusedCommands = \\{[^}]*\\}" refusedBlock "${support}")
string(REGEX MATCHALL "\"[a-z0-9_]+\"" refused "${refusedBlock}")
if(NOT refused)
  message(FATAL_ERROR "command_dict.cmake: no refused commands found in fuzz_support.h")
endif()
set(run "")
foreach(word ${words})
  list(FIND refused "\"${word}\"" at)
  if(at EQUAL -1)
    list(APPEND run ${word})
  endif()
endforeach()
list(LENGTH run count)

set(arguments " block" " steps" " seconds" " turns" " rivers" " OOP" " IP" " r:0" ":c" ":b50" ":b100"
              " fraction" " on" " off" " $solver_ev_oop" " 0" " 1" " 2")
set(header "made by command_dict.cmake from the words of `help`: do not edit, run it again.\n")

set(sequence "# Dictionary of fuzz_command_sequence (libFuzzer -dict), ${header}")
string(APPEND sequence "# Command words at a line start:\n")
foreach(word ${run})
  string(APPEND sequence "\"\\x0a${word} \"\n")
endforeach()
string(APPEND sequence "# The line skip_if_done skips to:\n\"\\x0aLABEL: \"\n")
string(APPEND sequence "# Spot names (the first line):\n")
foreach(spot river turn flop)
  string(APPEND sequence "\"${spot}\\x0a\"\n")
endforeach()

set(single "# Dictionary of fuzz_command (libFuzzer -dict), ${header}")
string(APPEND single "# Command words:\n")
foreach(word ${run})
  string(APPEND single "\"${word} \"\n")
endforeach()
string(APPEND single "# The line skip_if_done skips to:\n\"LABEL: \"\n")

foreach(text sequence single)
  string(APPEND ${text} "# Arguments:\n")
  foreach(argument ${arguments})
    string(APPEND ${text} "\"${argument}\"\n")
  endforeach()
endforeach()

if(MODE STREQUAL "write")
  file(WRITE ${folder}/command_sequence.dict "${sequence}")
  file(WRITE ${folder}/command.dict "${single}")
  message(STATUS "wrote command_sequence.dict and command.dict: ${count} command words")
elseif(MODE STREQUAL "check")
  set(stale "")
  foreach(pair "command_sequence.dict|sequence" "command.dict|single")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 text)
    set(file ${folder}/${name})
    if(NOT EXISTS ${file})
      list(APPEND stale "${name} is missing")
      continue()
    endif()
    file(READ ${file} current)
    if(current STREQUAL "${${text}}")
      continue()
    endif()
    # Name the command words the file lacks.
    set(missing "")
    foreach(word ${run} "LABEL:")
      if(text STREQUAL "sequence")
        string(FIND "${current}" "\"\\x0a${word} \"" at)
      else()
        string(FIND "${current}" "\"${word} \"" at)
      endif()
      if(at EQUAL -1)
        list(APPEND missing ${word})
      endif()
    endforeach()
    string(REPLACE ";" " " missing "${missing}")
    list(APPEND stale "${name} is not what help gives (missing: ${missing})")
  endforeach()
  if(stale)
    string(REPLACE ";" "\n  " stale "${stale}")
    message(FATAL_ERROR "the fuzz dictionaries do not list the words of help:\n  ${stale}\nrun: "
                        "cmake -DSOURCE=. -DBINARY=build/quandrel -DMODE=write -P tests/fuzz/command_dict.cmake")
  endif()
  message(STATUS "command_sequence.dict and command.dict hold the ${count} command words help gives")
else()
  message(FATAL_ERROR "MODE must be write or check")
endif()
