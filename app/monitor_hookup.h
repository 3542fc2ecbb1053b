#pragma once
// The monitor (monitor/monitor.h) hooked up to the program: its settings, the status values it shows (read
// from the grabber's status exchanges through their second reader, the savers' counters, the stop's phase
// and the disk), and the frame taps the workers feed.
//
// Main thread only; the status source it installs runs on the monitor's thread and only reads lock-free
// exchanges and atomic counters.
#include <string>

#include "app/main_thread.h"
#include "monitor/monitor.h"

class ParameterList;
class SavingFrameGrabber;

// Reads and checks MonitorPort and MonitorAddress (before the root folder is touched). False with the reason
// in problem: a bad port or address, or a build without the monitor asked for one.
bool CheckMonitorSettings(const ParameterList& list, MonitorSettings& settings, std::string& problem);
// The lines of the settings printout: nothing when off; else MonitorPort and MonitorAddress, and for an
// address other than loopback a warning that anyone who can reach it sees the page.
void PrintMonitorSettings(const MonitorSettings& settings);
// Starts the monitor when the settings ask for it, after the grabber opened and before it starts; prints
// where the page is. A monitor that cannot start is a console line and the run goes on without it.
void StartMonitor(const MonitorSettings& settings, SavingFrameGrabber& grabber, const std::string& rootFolder,
                  Monitor& monitor) REQUIRES(g_MainThread);
// Stops the monitor; before the grabber closes.
void StopMonitor(Monitor& monitor) REQUIRES(g_MainThread);
