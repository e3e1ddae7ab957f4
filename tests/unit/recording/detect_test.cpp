// Call detection's scanner over a web call: the browser that showed the call
// window keeps the call alive through its recording stream while the user is
// on another tab, and lets it end when it stops recording.
#include "recording/detect.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvalen {
namespace {

using platform::InputProcess;
using platform::WindowInfo;

// Same program and path as kOtherTab: only the title tells the call apart from another tab.
const WindowInfo kCallTab{"firefox-esr", "Meeting in Weekly sync | Microsoft Teams", "/usr/lib/firefox-esr/firefox-esr"};
const WindowInfo kOtherTab{"firefox-esr", "Inbox - Mail | Mozilla Firefox", "/usr/lib/firefox-esr/firefox-esr"};
const InputProcess kBrowserRecords{4242, "firefox-esr", "/usr/lib/firefox-esr/firefox-esr"};
const InputProcess kChromeRecords{5151, "chrome", "/opt/google/chrome/chrome"};

TEST(DetectWebCall, TheBrowserThatShowedTheCallCountsThroughItsRecordingStream) {
  struct Step {
    const char* what;
    std::vector<WindowInfo> windows;
    std::vector<InputProcess> recording;
    bool window;
    bool mic;
  };
  // The rows share one scanner, so their order matters. Rows 3 and 6 have the same input but
  // differ: in row 3 Firefox is remembered from the call window, while in row 5 it was not
  // recording and was forgotten, so row 6 gives no microphone until a call window shows again.
  const Step steps[] = {
      {"a browser records before any call window", {kOtherTab}, {kBrowserRecords}, false, false},
      {"the call window shows while the browser records", {kCallTab}, {kBrowserRecords}, true, true},
      {"the user switches to another tab", {kOtherTab}, {kBrowserRecords}, false, true},
      {"the window is minimised: no window at all", {}, {kBrowserRecords}, false, true},
      {"another browser's recording does not count", {}, {kChromeRecords}, false, false},
      {"the browser records again without a call window", {kOtherTab}, {kBrowserRecords}, false, false},
      {"the call window again, the browser not yet recording", {kCallTab}, {}, true, false},
      {"the browser starts recording with the window on screen", {kCallTab}, {kBrowserRecords}, true, true},
      {"the call ends: the browser stops recording", {kOtherTab}, {}, false, false},
  };
  std::atomic<bool> window{false}, mic{false};
  // The scanner reports through these pointers, so both flags are declared before it and outlive
  // it.
  detect::Scanner scanner({&window, &mic});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Windows go first: row 2 expects the microphone in the same pass in which the call window
    // first appears.
    scanner.scan_windows(s.windows);
    scanner.scan_audio(s.recording);
    EXPECT_EQ(window.load(), s.window);
    EXPECT_EQ(mic.load(), s.mic);
  }
}

TEST(DetectWebCall, AFailedAudioScanKeepsTheBrowserAsTheCallsMicrophone) {
  std::atomic<bool> window{false}, mic{false};
  detect::Scanner scanner({&window, &mic});
  scanner.scan_windows(std::vector<WindowInfo>{kCallTab});
  scanner.scan_audio(std::vector<InputProcess>{kBrowserRecords});
  scanner.scan_windows(std::vector<WindowInfo>{kOtherTab});
  // A failed scan says nothing about who records, so the state stays as it was; a successful scan
  // with an empty list would end the call, as in the last row above.
  scanner.scan_audio(fail("lista de processos de áudio: Timeout"));
  EXPECT_TRUE(mic);
  // The last window scan saw no call, so the browser could not be learnt anew here. It counts only
  // because the failed scan did not forget it.
  scanner.scan_audio(std::vector<InputProcess>{{4242, "firefox-esr", std::nullopt}});
  EXPECT_TRUE(mic) << "matched by the binary name the sound server gives";
}

}  // namespace
}  // namespace sorvalen
