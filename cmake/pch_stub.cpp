// Holds the shared precompiled headers; see cmake/tovrani.cmake.
