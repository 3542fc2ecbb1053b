/*
 * Draws one thread's RateHistogram as a two-panel PNG: the fine bins are merged to at most
 * kMaxPlotBins, turned into per-second rates and per-bin loss counts, drawn by PLplot into an RGB
 * buffer in memory, and that buffer is passed to WritePng. WriteRatePlot makes its own PLplot
 * stream, points g_PlotProblem at the caller's problem only while drawing, and ends the stream
 * with plend1 before writing. HasMemCairo is asked first, since plinit would otherwise prompt for
 * a device.
 */
#include "tools/rate_plot.h"

#include <plplot.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/quick_look.h"

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 700;
// Frames are stamped when their card buffer is decoded, so they arrive in bursts a buffer apart; bins are
// merged for the plot until there are at most this many, which shows the rate rather than the bursts.
constexpr std::size_t kMaxPlotBins = 80;

// Palette slots of colour map 0 used here.
enum Colour { kBlack = 1, kGrey = 2, kBlue = 3, kRed = 4, kOrange = 5, kMagenta = 6 };

// PLplot's messages about an operation it gave up go to problem instead of standard error.
std::string* g_PlotProblem = nullptr;
// The empty test keeps PLplot's first message; later ones do not replace it.
void OnAbort(PLCHAR_VECTOR message) {
    if (g_PlotProblem != nullptr && g_PlotProblem->empty()) *g_PlotProblem = message;
}

// A step line over the bins: each bin's value held from its start to its end.
void StepLine(const std::vector<double>& values, double binS, Colour colour) {
    // Two points per bin, at its start and its end, so neighbouring bins join in vertical steps at
    // their shared edge.
    std::vector<PLFLT> x, y;
    for (std::size_t i = 0; i < values.size(); ++i) {
        x.push_back(static_cast<double>(i) * binS);
        y.push_back(values[i]);
        x.push_back(static_cast<double>(i + 1) * binS);
        y.push_back(values[i]);
    }
    plcol0(colour);
    plline(static_cast<PLINT>(x.size()), x.data(), y.data());
}

void Legend(const std::vector<const char*>& labels, const std::vector<Colour>& colours) {
    const auto n = static_cast<PLINT>(labels.size());
    std::vector<PLINT> options(labels.size(), PL_LEGEND_LINE);
    std::vector<PLINT> textColours(colours.begin(), colours.end());
    std::vector<PLINT> lineColours(colours.begin(), colours.end());
    std::vector<PLINT> lineStyles(labels.size(), 1);
    std::vector<PLFLT> lineWidths(labels.size(), 1.0);
    std::vector<PLINT> zeros(labels.size(), 0);
    std::vector<PLFLT> zeroScales(labels.size(), 0.0);
    std::vector<PLCHAR_VECTOR> noSymbols(labels.size(), "");
    PLFLT width = 0, height = 0;
    pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
             PL_POSITION_TOP | PL_POSITION_RIGHT | PL_POSITION_INSIDE, 0.02, 0.03, 0.1, 0, kBlack, 1, 0, 0, n,
             options.data(), 1.0, 0.8, 2.0, 0.0, textColours.data(), labels.data(), zeros.data(),
             zeros.data(), zeroScales.data(), zeroScales.data(), lineColours.data(), lineStyles.data(),
             lineWidths.data(), zeros.data(), zeroScales.data(), zeros.data(), noSymbols.data());
}

// True when PLplot has the memcairo device; without it plinit would ask on standard input for another.
bool HasMemCairo() {
    constexpr int kMaxDevices = 128;
    const char* menu[kMaxDevices] = {};
    const char* names[kMaxDevices] = {};
    const char** menuList = menu;
    const char** nameList = names;
    // Holds the arrays' capacity going in and the number of devices plgDevs listed coming out.
    int count = kMaxDevices;
    plgDevs(&menuList, &nameList, &count);
    for (int i = 0; i < count; ++i)
        if (names[i] != nullptr && std::string(names[i]) == "memcairo") return true;
    return false;
}

}  // namespace

bool WriteRatePlot(const std::string& path, const std::string& title, const RateHistogram& histogram,
                   std::string& problem) {
    if (!HasRateToPlot(histogram)) {
        problem = "the frames span less than two time bins; no rate to plot";
        return false;
    }
    const std::vector<RateHistogram::Bin>& fine = histogram.GetBins();
    // Merge factor by ceiling division: 500 fine bins give merge 7 and 72 plotted bins, the last
    // holding the leftover 3.
    const std::size_t merge = (fine.size() + kMaxPlotBins - 1) / kMaxPlotBins;
    std::vector<RateHistogram::Bin> bins((fine.size() + merge - 1) / merge);
    for (std::size_t i = 0; i < fine.size(); ++i) {
        RateHistogram::Bin& to = bins[i / merge];
        to.m_Frames += fine[i].m_Frames;
        to.m_Lost += fine[i].m_Lost;
        to.m_Refused += fine[i].m_Refused;
        to.m_Missing += fine[i].m_Missing;
    }
    // Seconds per plotted bin: 100 ms histogram bins merged 7 at a time give 0.7 s.
    const double binS = static_cast<double>(histogram.GetBinMs() * static_cast<std::int64_t>(merge)) / 1000.0;
    std::vector<double> inFiles, camera, lost, refused, missing;
    for (const RateHistogram::Bin& b : bins) {
        inFiles.push_back(static_cast<double>(b.m_Frames) / binS);
        // The camera's rate counts every frame it produced: those in the files plus those lost,
        // refused and missing.
        camera.push_back(static_cast<double>(b.m_Frames + b.m_Lost + b.m_Refused + b.m_Missing) / binS);
        // Losses stay counts per plotted bin, not rates, to match the lower panel's axis label.
        lost.push_back(static_cast<double>(b.m_Lost));
        refused.push_back(static_cast<double>(b.m_Refused));
        missing.push_back(static_cast<double>(b.m_Missing));
    }
    const double endS = static_cast<double>(bins.size()) * binS;
    // Each axis runs a quarter above its highest value and never below 1, so an all-zero series
    // still gets an axis. HasRateToPlot leaves at least one plotted bin, so max_element never
    // works on an empty range.
    const double rateMax = std::max(1.0, *std::max_element(camera.begin(), camera.end()) * 1.25);
    double lossMax = 1.0;
    for (const auto* series : {&lost, &refused, &missing})
        lossMax = std::max(lossMax, *std::max_element(series->begin(), series->end()) * 1.25);

    if (!HasMemCairo()) {
        problem = "PLplot has no memcairo device (Debian package plplot-driver-cairo)";
        return false;
    }
    // The memcairo device draws into this buffer in place: kWidth by kHeight pixels of 3 bytes
    // each.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3,
                                   255);  // white under the plot
    // Cleared so that after plend1 a non-empty problem can only be a message from OnAbort.
    problem.clear();
    g_PlotProblem = &problem;
    PLINT stream = 0;
    plmkstrm(&stream);
    plsabort(OnAbort);
    plsdev("memcairo");
    plsmem(kWidth, kHeight, rgb.data());
    plscolbg(255, 255, 255);
    plscol0(kBlack, 0, 0, 0);
    plscol0(kGrey, 150, 150, 150);
    plscol0(kBlue, 20, 70, 200);
    plscol0(kRed, 210, 30, 30);
    plscol0(kOrange, 230, 140, 0);
    plscol0(kMagenta, 170, 0, 170);
    plinit();
    plschr(0, 0.85);
    pladv(0);

    // Upper panel in normalised page coordinates; x runs from 0 to the end of the last plotted
    // bin.
    plvpor(0.12, 0.97, 0.56, 0.92);
    plwind(0, endS, 0, rateMax);
    plcol0(kBlack);
    plbox("bcgnst", 0, 0, "bcgnstv", 0, 0);
    pllab("", "frames per second", title.c_str());
    StepLine(camera, binS, kGrey);
    StepLine(inFiles, binS, kBlue);
    Legend({"camera frames", "frames in the files"}, {kGrey, kBlue});

    // The lower panel uses the same x range, so its bins line up under the rates above.
    plvpor(0.12, 0.97, 0.10, 0.42);
    plwind(0, endS, 0, lossMax);
    plcol0(kBlack);
    plbox("bcgnst", 0, 0, "bcgnstv", 0, 0);
    char xLabel[96];
    std::snprintf(xLabel, sizeof xLabel, "seconds from the first frame (bins of %g s)", binS);
    pllab(xLabel, "frames per bin", "");
    StepLine(lost, binS, kRed);
    StepLine(refused, binS, kOrange);
    StepLine(missing, binS, kMagenta);
    Legend({"lost before decoding", "refused by the saver", "saved, not in files"},
           {kRed, kOrange, kMagenta});
    plend1();
    // Cleared after plend1 so that no later PLplot abort can write into the caller's string once
    // this function returns.
    g_PlotProblem = nullptr;
    if (!problem.empty()) {
        problem = "PLplot: " + problem;
        return false;
    }
    // The title also becomes the PNG's text comment.
    return WritePng(path, rgb.data(), kWidth, kHeight, 3, title, problem);
}
