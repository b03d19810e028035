#pragma once
// What kind of input a name stands for: by its extension, else by the file's first bytes.
#include <string>

enum FileType { FILE_UNKNOWN = 0, FILE_FRAMING = 2, FILE_AF = 3, FILE_PF = 4, FILE_AUDIO = 5, FILE_PIPE = 6 };

// "name#n" looks at the file "name".
FileType GetFileType(const std::string &strName);
