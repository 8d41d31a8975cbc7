#pragma once
// What the benchmarks share: a random file of a given size, the process's
// memory figures and the median of the runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/Crypto.h"

namespace benchsupport {

// Writes `bytes` of random data to the path in 1 MiB pieces; answers its MD5.
inline std::string writeRandomFile(const std::string& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> buf((1 << 20) / 8);
    platform::crypto::Md5 md5;
    for (std::size_t left = bytes; left > 0;) {
        for (auto& v : buf) v = rng();
        std::size_t n = std::min(left, buf.size() * 8);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        md5.update(buf.data(), n);
        left -= n;
    }
    return md5.finishHex();
}

inline long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
inline void resetPeak() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
    }
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace benchsupport
