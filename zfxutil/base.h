// base.h: naming, opening and locking the base a command works on, the way
// every program that shares the base does it.
#ifndef ZFXUTIL_BASE_H
#define ZFXUTIL_BASE_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "zfx.h"

// Puts BASE into zfx_file: 0, or EXIT_USAGE when it is empty or longer
// than 123 characters.
int use_base(const char* name);

// File names are UTF-8, as in the library; these convert them to and from
// the file system's paths (on Windows a narrow path would be taken in the
// system's code page).
std::filesystem::path to_path(const std::string& name);
std::string from_path(const std::filesystem::path& path);

// The name of one file of the base ("BASE.ZHD"), for messages.
std::string base_file(const char* ext);

// Whether the file exists, found as the library finds it: the name as given,
// or else the one entry of its folder that matches it without regard to
// letter case. Asked before opening, since opening creates missing files.
bool base_file_exists(const char* ext);

// Opens a base whose header, data and index files exist: 0, or an exit
// status after a message. Nothing is created.
int open_existing_base(int16_t wait);

// Why zfx_open failed, and the exit status for it.
int report_open_failure(int16_t code);

// Takes the status lock and reads the status: 0, or an exit status after a
// message (the lock is then given back). The base is open.
int lock_status(int16_t wait, base_status* status);

// Gives back the status lock and closes the base and its maps.
void close_base();

// Opens the data map (or else the header map) exclusively, retrying for
// wait seconds: 0, or an exit status after a message.
int open_map(bool data_map, int16_t wait);

#endif
