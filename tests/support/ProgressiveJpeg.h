#pragma once
// Progressive colour JPEGs with a chosen number of scans, written with libjpeg's own
// scan scripts: the thumbnail decoder's fixtures (tests) and load (benchmarks). Header
// only, so that the benchmarks, which do not link the test support, can use it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h names FILE
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

namespace progressive_detail {

struct Failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] inline void fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<Failure*>(cinfo->err)->jump, 1);
}

// Holds nothing with a destructor: a failure jumps back into it.
inline bool encode(jpeg_compress_struct& c, Failure& failure, int width, int height,
                   const std::vector<jpeg_scan_info>& script, const std::vector<JSAMPLE>& pixels, unsigned char** out,
                   unsigned long* size) {
    if (setjmp(failure.jump)) return false;
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&c, TRUE);
    const auto stride = static_cast<std::size_t>(c.image_width) * 3;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(pixels.data()) + c.next_scanline * stride};
        jpeg_write_scanlines(&c, row, 1);
    }
    jpeg_finish_compress(&c);
    return true;
}

}  // namespace progressive_detail

// A width x height colour JPEG (noise over a gradient, so every band carries data)
// written as a progressive image of exactly `scans` scans: the DC scan, then one scan per
// component and AC coefficient at the lowest bit kept, then refinement scans bit by bit.
// Answers "" on failure (`scans` from 1 to 2080).
inline std::string makeProgressiveJpeg(int width, int height, int scans) {
    namespace d = progressive_detail;
    constexpr int kComponents = 3, kBands = 63;
    if (width <= 0 || height <= 0 || scans < 1 || scans > 1 + kComponents * kBands * 11) return "";
    const int perPass = kComponents * kBands;
    const int top = (scans - 1 + perPass - 1) / perPass - 1;  // the lowest bit the first AC scans keep
    std::vector<jpeg_scan_info> script;
    jpeg_scan_info dc{};
    dc.comps_in_scan = kComponents;
    for (int c = 0; c < kComponents; ++c) dc.component_index[c] = c;
    script.push_back(dc);
    for (int pass = 0; pass <= top && static_cast<int>(script.size()) < scans; ++pass) {
        for (int c = 0; c < kComponents && static_cast<int>(script.size()) < scans; ++c) {
            for (int k = 1; k <= kBands && static_cast<int>(script.size()) < scans; ++k) {
                jpeg_scan_info s{};
                s.comps_in_scan = 1;
                s.component_index[0] = c;
                s.Ss = k;
                s.Se = k;
                s.Ah = pass == 0 ? 0 : top - pass + 1;
                s.Al = top - pass;
                script.push_back(s);
            }
        }
    }
    std::vector<JSAMPLE> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const auto pixel = i / 3;
        const auto x = static_cast<int>(pixel % static_cast<std::size_t>(width));
        pixels[i] = static_cast<JSAMPLE>((x * 255 / width + (seed >> 24) / 2) & 0xff);
    }
    jpeg_compress_struct c{};
    d::Failure failure{};
    c.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = d::fail;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool ok = d::encode(c, failure, width, height, script, pixels, &out, &size);
    jpeg_destroy_compress(&c);
    std::string jpeg = ok && out ? std::string(reinterpret_cast<char*>(out), size) : std::string();
    std::free(out);
    return jpeg;
}

}  // namespace testsupport
