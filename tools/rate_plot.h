#pragma once
// The plot of one data thread's frame rate and losses over the run, drawn by PLplot's cairo driver into
// memory (device "memcairo") and written as a PNG with WritePng. PLplot opens no file itself: its file
// devices end the whole process ("Too many tries.") when their file cannot be opened.
//
// Top panel: camera frames and frames in the files per second, per time bin of the run's histogram.
// Bottom panel: frames lost before decoding, refused by the saver, and saved but missing, per time bin.
// Time runs along the x axis in seconds from the first frame.
#include <string>

#include "tools/thread_ledger.h"

// A rate needs frames in at least two time bins.
inline bool HasRateToPlot(const RateHistogram& histogram) { return histogram.GetBins().size() >= 2; }

// False with the reason in problem when the plot cannot be drawn or written, or there is no rate to plot.
bool WriteRatePlot(const std::string& path, const std::string& title, const RateHistogram& histogram,
                   std::string& problem);
