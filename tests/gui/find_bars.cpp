// orvanto-find-bars: finds the simulator's colour bars in a screenshot (binary PPM, "P6").
//
//   orvanto-find-bars SHOT.ppm [--tolerance N] [--ratio R]
//
// A row shows the bars when, from left to right, it holds eight runs of white, yellow, cyan,
// green, magenta, red, blue and black (each channel within the tolerance of the full-intensity
// colour), each run at least MIN_BAR pixels wide, the first seven of about the same width, the
// black one at least that wide (it may run on into a dark background), with at most MAX_GAP
// pixels of blended colour between two runs. At least MIN_ROWS such rows, one under the other at
// the same place, make the block of bars. With --ratio, its height divided by its width must be
// within 15 % of R (0.5625 for a 4:3 picture: the bars fill its top three quarters).
//
// Prints where the block is and exits 0; exits 1 when there is none, 2 on bad input.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int MIN_BAR = 6;
constexpr int MAX_GAP = 4;
constexpr int MIN_ROWS = 10;

struct Rgb {
    int r, g, b;
};

// The simulator's test pattern, left to right.
constexpr std::array<Rgb, 8> BARS = {{{255, 255, 255},
                                      {255, 255, 0},
                                      {0, 255, 255},
                                      {0, 255, 0},
                                      {255, 0, 255},
                                      {255, 0, 0},
                                      {0, 0, 255},
                                      {0, 0, 0}}};
constexpr std::array<const char*, 8> BAR_NAMES = {"white",   "yellow", "cyan", "green",
                                                  "magenta", "red",    "blue", "black"};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

bool read_token(std::istream& in, std::string& out) {
    out.clear();
    int c;
    while ((c = in.get()) != EOF) {
        if (c == '#') {
            while ((c = in.get()) != EOF && c != '\n') {
            }
        } else if (!std::isspace(c)) {
            out.push_back(static_cast<char>(c));
            break;
        }
    }
    while ((c = in.peek()) != EOF && !std::isspace(c)) {
        out.push_back(static_cast<char>(in.get()));
    }
    return !out.empty();
}

bool read_ppm(const std::string& path, Image& image, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string magic, w, h, maxval;
    if (!read_token(in, magic) || magic != "P6" || !read_token(in, w) || !read_token(in, h) ||
        !read_token(in, maxval)) {
        error = path + " is not a binary PPM (P6)";
        return false;
    }
    image.width = std::atoi(w.c_str());
    image.height = std::atoi(h.c_str());
    if (image.width <= 0 || image.height <= 0 || image.width > 20000 || image.height > 20000 ||
        maxval != "255") {
        error = path + ": unsupported size or depth";
        return false;
    }
    in.get(); // the single white space after the header
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(image.rgb.size())) {
        error = path + " is truncated";
        return false;
    }
    return true;
}

struct Run {
    int cls; // index into BARS, or -1
    int start;
    int length;
};

struct Match {
    int left;  // first pixel of the white bar
    int right; // one past the last pixel of the blue bar
    int bar;   // mean width of the first seven bars
};

// The bars found in one row, if any.
bool match_row(const std::vector<Run>& runs, Match& match) {
    for (size_t first = 0; first < runs.size(); ++first) {
        if (runs[first].cls != 0 || runs[first].length < MIN_BAR) {
            continue;
        }
        std::array<const Run*, 8> found{};
        found[0] = &runs[first];
        size_t i = first + 1;
        bool ok = true;
        for (int want = 1; want < 8 && ok; ++want) {
            const int prev_end = found[want - 1]->start + found[want - 1]->length;
            ok = false;
            for (; i < runs.size() && runs[i].start - prev_end <= MAX_GAP; ++i) {
                if (runs[i].cls == want && runs[i].length >= MIN_BAR) {
                    found[want] = &runs[i];
                    ++i;
                    ok = true;
                    break;
                }
            }
        }
        if (!ok) {
            continue;
        }
        double mean = 0;
        for (int k = 0; k < 7; ++k) {
            mean += found[k]->length;
        }
        mean /= 7;
        bool even = true;
        for (int k = 0; k < 7; ++k) {
            // A bar's own width plus the blended pixels at its edges.
            even = even && std::abs(found[k]->length - mean) <= 0.2 * mean + MAX_GAP;
        }
        even = even && found[7]->length >= 0.8 * mean - MAX_GAP;
        if (even) {
            match = {found[0]->start, found[6]->start + found[6]->length, static_cast<int>(mean)};
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::string path;
    int tolerance = 60;
    double ratio = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tolerance" && i + 1 < argc) {
            tolerance = std::atoi(argv[++i]);
        } else if (arg == "--ratio" && i + 1 < argc) {
            ratio = std::atof(argv[++i]);
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            std::cerr << "usage: orvanto-find-bars SHOT.ppm [--tolerance N] [--ratio R]\n";
            return 2;
        }
    }
    if (path.empty() || tolerance < 0 || tolerance > 127 || ratio < 0) {
        std::cerr << "usage: orvanto-find-bars SHOT.ppm [--tolerance N] [--ratio R]\n";
        return 2;
    }
    Image image;
    std::string error;
    if (!read_ppm(path, image, error)) {
        std::cerr << "orvanto-find-bars: " << error << "\n";
        return 2;
    }

    // Rows with bars, and the longest stack of them at one place.
    int best_top = -1, best_rows = 0, run_top = -1, run_rows = 0;
    Match best{}, run_match{};
    std::vector<Run> runs;
    for (int y = 0; y < image.height; ++y) {
        runs.clear();
        const uint8_t* row = image.rgb.data() + static_cast<size_t>(y) * image.width * 3;
        for (int x = 0; x < image.width; ++x) {
            const int r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
            int cls = -1;
            for (int k = 0; k < 8 && cls < 0; ++k) {
                if (std::abs(r - BARS[k].r) <= tolerance && std::abs(g - BARS[k].g) <= tolerance &&
                    std::abs(b - BARS[k].b) <= tolerance) {
                    cls = k;
                }
            }
            if (!runs.empty() && runs.back().cls == cls) {
                ++runs.back().length;
            } else {
                runs.push_back({cls, x, 1});
            }
        }
        Match m{};
        const bool hit = match_row(runs, m);
        const bool continues = hit && run_rows > 0 && std::abs(m.left - run_match.left) <= 2 &&
                               std::abs(m.right - run_match.right) <= 2;
        if (continues) {
            ++run_rows;
        } else if (hit) {
            run_top = y;
            run_rows = 1;
            run_match = m;
        } else {
            run_rows = 0;
        }
        if (run_rows > best_rows) {
            best_rows = run_rows;
            best_top = run_top;
            best = run_match;
        }
    }

    if (best_rows < MIN_ROWS) {
        std::cout << "no colour bars in " << path << " (" << image.width << "x" << image.height
                  << "; best: " << best_rows << " rows)\n";
        return 1;
    }
    // The block spans eight bars: seven found edge to edge plus the black one.
    const double width = (best.right - best.left) * 8.0 / 7.0;
    std::cout << "colour bars (";
    for (size_t k = 0; k < BAR_NAMES.size(); ++k) {
        std::cout << (k ? " " : "") << BAR_NAMES[k];
    }
    std::cout << ") at x=" << best.left << " y=" << best_top << ", about "
              << static_cast<int>(width) << "x" << best_rows << " pixels, bars " << best.bar
              << " pixels wide\n";
    if (ratio > 0) {
        const double got = best_rows / width;
        if (std::abs(got - ratio) > 0.15 * ratio) {
            std::cout << "but the block's height/width is " << got << ", not about " << ratio
                      << ": the picture is cut or distorted\n";
            return 1;
        }
    }
    return 0;
}
