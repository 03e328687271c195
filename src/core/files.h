#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvek {

// The whole content of a file, or nothing when it cannot be opened, a read
// fails, or it is longer than `limit`. Never blocks on a FIFO without a writer.
std::optional<std::string> readFile(const std::string& path, size_t limit);

// The same reading, handing each piece to `consume` as read() returns it
// instead of keeping the whole: for a file that is only counted. False in the
// cases where readFile gives nothing; the pieces already handed over are then
// to be discarded.
//
// Only a read() that returns 0 ends the file. A shorter read than asked is no
// end: the kernel hands out a /proc seq file (/proc/net/tcp, /proc/net/dev)
// at most one page of whole lines per call, whatever the buffer.
bool readFilePieces(const std::string& path, size_t limit, const std::function<void(std::string_view)>& consume);

}  // namespace tarvek
