#pragma once

#include <functional>
#include <string>

// Switches the progress messages of readImage and writeImage.
inline bool verbose = true;

// Runs one toolkit step with its standard-error chatter held back: a failure
// is reported once, by the caller, in one line, with what the toolkit printed;
// a step that succeeds says nothing (the toolkit's and GDCM's warnings about
// files it reads whole are of no use to the tool's user).
void runQuietly(const std::function<void()>& step);

// Runs `step` with everything it writes to standard error, through C++
// streams and C stdio alike, held back in `heldBack`, also when it throws.
void holdBackStandardError(const std::function<void()>& step, std::string& heldBack);

// In a child process of a guarded read (input/ReadInChild.h), standard error
// goes to a file that the parent reads if the child dies: the descriptor of
// that file, -1 elsewhere. holdBackStandardError keeps what it holds back
// there, so that it outlives a crash.
void setStandardErrorRecord(int descriptor);
int standardErrorRecord();
