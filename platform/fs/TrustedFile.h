// Whether a file may be loaded as code into this process, and loading it.
#pragma once
#include <string>

namespace plat {

// A regular file owned by root or by this process's user, and writable by neither its group
// nor others: anyone else who could change it could run code as us. why (may be null) says
// what is wrong.
bool IsTrustedCodeFile(int fd, std::string* why);

// dlopen(RTLD_NOW | RTLD_LOCAL) of the file at path once it passes IsTrustedCodeFile and its
// ELF headers fit in it; the descriptor that was checked is the one mapped. Null with why
// (may be null) naming the file; absent (may be null) tells that there is no such file.
// beforeOpen (may be null) runs just before the mapping. On success the checked descriptor
// stays open, so that every library opened here keeps a name of its own.
void* OpenTrustedLibrary(const std::string& path, std::string* why, bool* absent,
                         void (*beforeOpen)(const char*) = nullptr);

}  // namespace plat
