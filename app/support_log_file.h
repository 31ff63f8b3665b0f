#pragma once

#include <cstdint>
#include <string>

// Appends one entry to the support log at `path`, the platform's part of the
// support log. When the file and the entry together would pass `capBytes`,
// the file first becomes the previous one (`path` + ".1", which it replaces)
// and a new one begins. Every instance of the program shares one lock around
// the size check, the rotation and the write, so that lines are neither lost
// nor torn and a full file is rotated once.
//
// The file is the user's own: it is created readable and writable by the user
// alone, a symbolic link in its place is not followed, and a file that
// belongs to someone else is not written. False, with what went wrong in
// `error`, when the entry was not written.
bool AppendToLogFile(const std::string& path, const std::string& entry, std::uintmax_t capBytes,
                     std::string* error);

// Where the log lives unless told otherwise: the user's state folder
// (XDG_STATE_HOME, else ~/.local/state) or local application data
// (LOCALAPPDATA), in "tamby-update/tamby-update.log"; "" when the
// environment names no such folder.
std::string DefaultLogPath();

// `path` as the log may write it: the user's home folder written "~"
// (%LOCALAPPDATA% for local application data), so that the user's login
// name is not in it. Other paths stay as they are.
std::string PathWithoutHome(const std::string& path);
