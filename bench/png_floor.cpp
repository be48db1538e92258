// What a PNG-to-PNG batch costs with libpng alone: each input PNG is decoded in full, an image of the
// output's size is taken from it by plain point sampling (no filter), and that image is encoded with the
// settings our PNG writer uses by default (no row filter, deflate level 5, zlib's default strategy, a pHYs
// chunk). No resampling and no adjustments: the time below which no resizer built on libpng can go.
//   bench_png_floor WxH OUTDIR FILE...     (the box the image is fitted into, keeping its aspect)
// scripts/bench runs it on every file with as many processes at once as there are cores, each taking an
// equal share of the files.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Image {
    png_uint_32 width = 0, height = 0;
    int channels = 0;
    std::vector<png_byte> pixels;
};

bool Decode(const char* path, Image& img) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // The same unpacking a full-colour reader does: palette and low depths to 8-bit samples, 16 bits
    // cut to 8.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.channels = png_get_channels(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    img.pixels.resize(stride * img.height);
    std::vector<png_bytep> rows(img.height);
    for (png_uint_32 y = 0; y < img.height; ++y) rows[y] = img.pixels.data() + stride * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

bool Encode(const std::string& path, const Image& img) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    static const int kColourType[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                      PNG_COLOR_TYPE_RGB_ALPHA};
    png_init_io(png, f);
    png_set_IHDR(png, info, img.width, img.height, 8, kColourType[img.channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 5);
    png_write_info(png, info);
    const size_t stride = size_t(img.width) * img.channels;
    for (png_uint_32 y = 0; y < img.height; ++y)
        png_write_row(png, const_cast<png_bytep>(img.pixels.data() + stride * y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// Every k-th pixel (in fixed point) of src into the size that fits the box.
Image PointSample(const Image& src, int boxW, int boxH) {
    const double scale = std::min(double(boxW) / src.width, double(boxH) / src.height);
    Image out;
    out.width = png_uint_32(std::max(1.0, src.width * scale + 0.5));
    out.height = png_uint_32(std::max(1.0, src.height * scale + 0.5));
    out.channels = src.channels;
    out.pixels.resize(size_t(out.width) * out.height * out.channels);
    const size_t inStride = size_t(src.width) * src.channels;
    png_byte* d = out.pixels.data();
    for (png_uint_32 y = 0; y < out.height; ++y) {
        const png_byte* row = src.pixels.data() + inStride * (uint64_t(y) * src.height / out.height);
        for (png_uint_32 x = 0; x < out.width; ++x) {
            const png_byte* s = row + size_t(uint64_t(x) * src.width / out.width) * src.channels;
            for (int c = 0; c < src.channels; ++c) *d++ = s[c];
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int boxW = 0, boxH = 0;
    if (argc < 4 || std::sscanf(argv[1], "%dx%d", &boxW, &boxH) != 2 || boxW < 1 || boxH < 1) {
        std::fprintf(stderr, "usage: %s WxH OUTDIR FILE...\n", argv[0]);
        return 2;
    }
    const std::string outDir = argv[2];
    int failed = 0;
    Image src;  // one buffer for every file, as a batch worker keeps its own
    for (int i = 3; i < argc; ++i) {
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        if (!Decode(argv[i], src) || !Encode(outDir + "/" + name, PointSample(src, boxW, boxH))) {
            std::fprintf(stderr, "%s: failed\n", argv[i]);
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
