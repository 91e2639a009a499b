# The toolkit's installed compiler-detection header knows only GCC, the
# compiler it was built with. For the clang build of the fuzzer, a copy of it
# in the build tree reads clang as the GCC whose libstdc++ it uses, and is
# force-included ahead of the toolkit's headers.
find_file(ITK_COMPILER_DETECTION_HEADER itk_compiler_detection.h
          PATHS ${ITK_INCLUDE_DIRS} NO_DEFAULT_PATH REQUIRED)
file(READ ${ITK_COMPILER_DETECTION_HEADER} detection)
string(REPLACE "#    error Unsupported compiler" [=[
#    pragma push_macro("__GNUC__")
#    pragma push_macro("__GNUC_MINOR__")
#    undef __GNUC__
#    undef __GNUC_MINOR__
#    define __GNUC__ 12
#    define __GNUC_MINOR__ 2
#    include "compilers/ITK_COMPILER_INFO_GNU_CXX.h"
#    pragma pop_macro("__GNUC_MINOR__")
#    pragma pop_macro("__GNUC__")]=] detection "${detection}")
set(ITK_CLANG_SHIM ${PROJECT_BINARY_DIR}/itk-clang/itk_compiler_detection.h)
file(WRITE ${ITK_CLANG_SHIM} "${detection}")
add_compile_options(-include ${ITK_CLANG_SHIM} -Wno-builtin-macro-redefined)
