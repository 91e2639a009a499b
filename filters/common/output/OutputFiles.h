#pragma once

// Where the tool's image output meets the output layer (StagedOutput.h): the
// checks of the output's name, the checks of a staged MetaImage, and the
// write's steps around the toolkit's writer. A failure of the layer becomes
// the toolkit's writer exception here, and nowhere else.

#include <cstdint>
#include <string>
#include <vector>

#include "../base/Failures.h"
#include "StagedOutput.h"

// Refuses an output name that cannot be written as asked, with a message that
// names the character or the part at fault and why:
//  - a file name longer than its directory allows (the header's, or its
//    data file's);
//  - for a MetaImage header with a separate data file, a name that readers
//    would not read back from the header's ElementDataFile line: a line break
//    ends the line, '%' makes a numbered-file pattern, a leading "LIST" a
//    list of files, leading white space is dropped, a backslash is taken for
//    a directory separator and a leading '~' for the home directory.
void checkOutputName(const std::string& fileName);

// The files that writing `outputName` replaces: the header and, for a
// MetaImage header with a separate data file, that file. No voxel of the
// input may be read from them (ReadRequirements::outputFiles).
std::vector<std::string> outputFilesOf(const std::string& outputName);

// What a run does first, before it reads its input: it recovers what an
// interrupted run left for the output's name (whatever it goes on to do), then
// makes the checks that let a run that cannot deliver fail at once: the
// output's name, and that the output's directory takes new files (a staging
// directory is created and removed).
void checkOutputBeforeReading(const std::string& outputName);

// The write's steps around the toolkit's writer:
// stageImageFiles checks the name and creates the staging directory, which a
// stop then removes;
StagedOutput stageImageFiles(const std::string& outputName);
// commitImageFiles checks that a staged MetaImage holds `voxelBytes` of voxel
// data, forces the files to disk and commits them; a stop waits for the
// commit, and lets the run finish once the output is in place;
void commitImageFiles(StagedOutput& staged, std::uintmax_t voxelBytes);
// discardImageFiles removes the staging directory.
void discardImageFiles(StagedOutput& staged);

// The value of `key` in the text of a MetaImage header, or "" if it has none;
// `lineEnd`, if given, receives the offset of the end of that line.
std::string metaImageHeaderField(const std::string& text, const std::string& key,
                                 std::size_t* lineEnd = nullptr);
