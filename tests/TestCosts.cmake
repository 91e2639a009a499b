# The rough seconds that the long tests take on a two-core machine, for the
# order in which ctest starts the tests when it has no timings of its own:
# the longest first, so that none of them is left to run alone at the end.
# ctest reads this file once the discovered tests are listed, in the lists
# named <program>_TESTS (see CMakeLists.txt).
set(pelmoraTestCosts
    "^sanitized\\.OutputRace\\." 40
    "^OutputRace\\." 15
    "CohortOnSlurm\\." 15
    "^sanitized\\.Readme/CohortRecipe\\.StartsNoMoreRunsThanTheMemoryHolds" 25
    "CohortRecipe\\.StartsNoMoreRunsThanTheMemoryHolds" 8
    "CohortRecipe\\..*/Snakemake" 5
    "^sanitized\\.OutputInterruption\\." 8
    "OutputInterruption" 3)

get_cmake_property(pelmoraVariables VARIABLES)
foreach(list IN LISTS pelmoraVariables)
  if(NOT list MATCHES "Test_TESTS$")
    continue()
  endif()
  foreach(test IN LISTS ${list})
    set(pelmoraCosts ${pelmoraTestCosts})
    while(pelmoraCosts)
      list(POP_FRONT pelmoraCosts pattern cost)
      if(test MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES COST ${cost})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()
