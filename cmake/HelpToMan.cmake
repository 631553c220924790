# Writes the qeda manual page from the tool's --help, command by command:
#   cmake -DQEDA=<qeda> -DOUTPUT=<qeda.1> -DVERSION=<x.y.z> -P HelpToMan.cmake
# Every level's help text goes in verbatim (no-fill), under its command line.

function(help_of out)
  execute_process(COMMAND ${QEDA} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qeda ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names listed under "Subcommands:" in a help text.
function(subcommands_of out text)
  set(names)
  string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" block "${text}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" lines "${block}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  # A line starting with . or ' would be a request.
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "\n${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

set(page "")
function(add_level)
  help_of(text ${ARGN})
  string(JOIN " " command qeda ${ARGN})
  roff_verbatim(body "${text}")
  set(page "${page}.SS ${command}\n${body}")
  subcommands_of(children "${text}")
  foreach(child IN LISTS children)
    add_level(${ARGN} ${child})  # appends to page here
  endforeach()
  set(page "${page}" PARENT_SCOPE)
endfunction()

help_of(top)
string(REGEX MATCH "^[^\n]*" summary "${top}")
string(REGEX REPLACE "^qeda: " "" summary "${summary}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
add_level()

file(WRITE ${OUTPUT}
".TH QEDA 1 \"\" \"qeda ${VERSION}\" \"User Commands\"
.SH NAME
qeda \\- ${summary}
.SH SYNOPSIS
.B qeda
[\\fB\\-\\-rack\\fR \\fIFILE\\fR] \\fICOMMAND\\fR ...
.SH DESCRIPTION
Runs the qedrix driver and qedalib against a rack of simulated boards.
Each command below is shown with its own help text.
.SH COMMANDS
${page}.SH ENVIRONMENT
.TP
.B QEDA_RACK
The rack file to boot the machine with when \\fB\\-\\-rack\\fR is not given.
.SH EXIT STATUS
0 success, 1 board missing or request failed, 2 usage error.
.SH SEE ALSO
The manual of the tool (qeda.md) and of the library (library.md) in the
documentation directory.
")
