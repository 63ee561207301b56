# tolvan_readme_program(<cpp> <out>): writes the program README.md shows under "Using it from
# C++" (its first ```cpp block) to <cpp> and the output shown after it (the first ```text block
# that follows) to <out>, so that the tests build exactly what a reader copies. Editing README.md
# runs CMake again.
function(tolvan_readme_program cpp out)
  set(readme ${PROJECT_SOURCE_DIR}/README.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
  file(READ ${readme} text)
  _tolvan_fenced_block("${text}" "```cpp\n" program rest)
  _tolvan_fenced_block("${rest}" "```text\n" output rest)
  # Rewritten only when changed, so that a configure run does not rebuild the program.
  foreach(pair "cpp;program" "out;output")
    list(GET pair 0 path)
    list(GET pair 1 content)
    file(WRITE ${${path}}.new "${${content}}")
    file(COPY_FILE ${${path}}.new ${${path}} ONLY_IF_DIFFERENT)
    file(REMOVE ${${path}}.new)
  endforeach()
endfunction()

# The lines between the first line <opening> of <text> and the next line "```"; <rest> is what
# follows that line.
function(_tolvan_fenced_block text opening block_var rest_var)
  string(FIND "${text}" "${opening}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no block opening with ${opening}")
  endif()
  string(LENGTH "${opening}" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "README.md: a block opening with ${opening} is not closed")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${text}" 0 ${end} block)
  math(EXPR end "${end} + 3")
  string(SUBSTRING "${text}" ${end} -1 rest)
  set(${block_var} "${block}" PARENT_SCOPE)
  set(${rest_var} "${rest}" PARENT_SCOPE)
endfunction()
