#pragma once

#include <string>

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

// The checks that can be made before the input is read, so that a run that
// cannot deliver fails at once: the output's name, and that the output's
// directory takes new files (a staging directory is created and removed, and
// those that killed runs left are removed).
void checkOutputBeforeReading(const std::string& outputName);

// The value of `key` in the text of a MetaImage header, or "" if it has none;
// `lineEnd`, if given, receives the offset of the end of that line.
std::string metaImageHeaderField(const std::string& text, const std::string& key,
                                 std::size_t* lineEnd = nullptr);
