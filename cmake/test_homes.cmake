# The tests' own homes (see tovrani_test_env), run by ctest around the tests:
#   cmake -DHOMES=<folder> -DMODE=fresh|check -P test_homes.cmake
# fresh empties every home before the tests. check, after them, fails naming each test whose home
# holds anything: a test writes only in its scratch folders, so whatever is there would have been
# written into the real home of whoever runs the suite. The caches other programs keep in a home
# (chromium's and its dconf's, fontconfig's, npm's) are theirs, not the tests' doing, and are
# left out.
set(others .cache/fontconfig .cache/chromium .cache/dconf .config/chromium .pki .npm)

file(GLOB homes LIST_DIRECTORIES true "${HOMES}/*")
if(MODE STREQUAL "fresh")
  foreach(home IN LISTS homes)
    file(GLOB inside LIST_DIRECTORIES true "${home}/*")
    if(inside)
      file(REMOVE_RECURSE ${inside})
    endif()
  endforeach()
  return()
endif()

set(found 0)
foreach(home IN LISTS homes)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${home}" "${home}/*")
  set(left "")
  foreach(e IN LISTS entries)
    set(theirs FALSE)
    foreach(o IN LISTS others)
      # The cache itself, what is inside it, and the folders that lead to it.
      string(FIND "${o}/" "${e}/" lead)
      string(FIND "${e}" "${o}/" inside)
      if(e STREQUAL o OR inside EQUAL 0 OR lead EQUAL 0)
        set(theirs TRUE)
      endif()
    endforeach()
    if(NOT theirs)
      list(APPEND left "${e}")
    endif()
  endforeach()
  if(left)
    get_filename_component(test "${home}" NAME)
    list(LENGTH left n)
    list(SUBLIST left 0 8 shown)
    list(JOIN shown ", " shown)
    message("${test} left ${n} entries in its home (${home}): ${shown}")
    math(EXPR found "${found} + 1")
  endif()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "${found} tests wrote outside their scratch folders, into the home they were given")
endif()
