/*
 * Turns each callback into one line of text and appends it to a shared list that tests query by
 * exact match. Callbacks and queries may run on different threads, so Add and the three readers
 * take the same mutex.
 */
#include "tests/support/stream_lines.h"

#include <algorithm>

namespace tamby::test {

using Torvin::USB::USBResult;

void StreamLines::OnDeviceArrived(std::int8_t slot) { Add("arrived " + std::to_string(slot)); }

void StreamLines::OnDeviceRemoved(std::int8_t slot) { Add("removed " + std::to_string(slot)); }

void StreamLines::OnError(const USBResult& result) { Add("error " + std::to_string(result.code)); }

void StreamLines::OnReadComplete(const USBResult& result, const std::uint8_t* data, int length) {
    // Length is the full count even when the text is cut: 8 bytes "abcdefgh" with code 0 give
    // "read 0 8 abcde", and 0 bytes leave a trailing space.
    Add("read " + std::to_string(result.code) + " " + std::to_string(length) + " " +
        std::string(data, data + std::min(length, 5)));
}

void StreamLines::OnWriteComplete(const USBResult& result, int bytes, int, int) {
    Add("write " + std::to_string(result.code) + " " + std::to_string(bytes));
}

void StreamLines::OnClosed() { Add("closed"); }

bool StreamLines::Has(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

long StreamLines::Count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
}

std::vector<std::string> StreamLines::Lines() {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while lines are still being
    // added.
    return lines_;
}

void StreamLines::Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

}  // namespace tamby::test
