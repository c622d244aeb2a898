// The server selection dialog (template 127) of the real `Z3K Patch.exe`
// under Wine, driven like a player: the list, the description that follows
// the chosen name, the proxy option, the locked list, Connect (what it
// stores, and the conversation with the real z3k-patchd that follows),
// Cancel and Escape.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness/ui-driver/UiDriver.h"
#include "tests/scenarios/PatcherScenario.h"

namespace {

using namespace scenario;

// Control identifiers of the server dialog; kConnect has the same value as IDOK.
constexpr int kConnect = 1;
constexpr int kDescription = 1006;
constexpr int kWebButton = 1008;
constexpr int kServerList = 1009;
constexpr int kProxyBox = 1013;
constexpr int kProxyEdit = 1014;
// The bound on WaitForDialog, which also answers error boxes while it waits.
constexpr DWORD kDialogWaitMs = 30000;

// Each call reads through the UI driver into a fresh string, so it sees the control's current
// text.
std::string Text(HWND dialog, int id) {
  std::string text;
  uidriver::ReadText(dialog, id, &text);
  return text;
}

// Polls until control id shows text.
bool WaitForText(HWND dialog, int id, const std::string& text) {
  // 100 polls 50 ms apart give the dialog about five seconds to handle a posted notification.
  for (int i = 0; i < 100; ++i) {
    if (Text(dialog, id) == text) return true;
    Sleep(50);
  }
  return false;
}

// enabled is compared with IsEnabled's result as an int, so callers pass exactly 1 or 0.
bool WaitForEnabled(HWND dialog, int id, int enabled) {
  for (int i = 0; i < 100; ++i) {
    if (uidriver::IsEnabled(dialog, id) == enabled) return true;
    Sleep(50);
  }
  return false;
}

std::vector<std::string> ListedNames(HWND dialog) {
  HWND combo = GetDlgItem(dialog, kServerList);
  std::vector<std::string> names;
  const LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
  // The wide-character form: Wine hands the ANSI one across processes as
  // UTF-16 bytes.
  for (LRESULT i = 0; i < count; ++i) {
    wchar_t wide[512] = L"";
    char name[1024] = "";
    // An entry of 512 or more characters comes back as an empty string rather than being skipped,
    // so the result still has one element per combo entry.
    if (SendMessageW(combo, CB_GETLBTEXTLEN, i, 0) < 512) {
      SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(wide));
      // With length -1 the conversion includes the terminating zero, so name ends within its 1024
      // bytes.
      WideCharToMultiByte(CP_ACP, 0, wide, -1, name, sizeof name, nullptr, nullptr);
    }
    names.push_back(name);
  }
  return names;
}

// The player picks a listed name from the drop-down list.
void Pick(HWND dialog, const std::string& name) {
  HWND combo = GetDlgItem(dialog, kServerList);
  // With -1 the search covers the whole list and matches a prefix, so "Beta" would also select
  // "Betamax". CB_SELECTSTRING sends no CBN_SELCHANGE, so the notification a player's click would
  // cause is posted by hand.
  SendMessageA(combo, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(name.c_str()));
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(kServerList, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

// The player types a text into the list's edit field.
void Type(HWND dialog, const std::string& text) {
  HWND combo = GetDlgItem(dialog, kServerList);
  // Setting the text alone does not tell the dialog, so CBN_EDITCHANGE is posted as typing would;
  // the Connect state and the description depend on it.
  uidriver::SetText(dialog, kServerList, text);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(kServerList, CBN_EDITCHANGE), reinterpret_cast<LPARAM>(combo));
}

std::string ThreeServers() {
  // All three names share the real patch server's address, so whichever name is chosen or drawn,
  // the conversation ends up to date.
  return Record("Alpha", PatchdAddress()) + Record("Beta", PatchdAddress()) + Record("Gamma", PatchdAddress());
}

class ServerDialog : public ::testing::Test {
 protected:
  // The ASSERT stops each test before its body when the script did not export the port.
  void SetUp() override { ASSERT_NE(PatchdPort(), 0) << "run through tests/scenarios/with-patchd"; }
};

TEST_F(ServerDialog, ListsEveryNameOnceAndConnectStoresTheChoice) {
  ResetSettings({}, {});
  Patcher patcher(MakeInstallDir("dialog-list", ThreeServers()), "");
  HWND dialog = patcher.WaitForDialog("Zarkhold", kDialogWaitMs);
  ASSERT_NE(dialog, nullptr);
  std::vector<std::string> names = ListedNames(dialog);
  // Sorted, so the comparison does not depend on the order the combo shows.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  // With no stored choice the dialog draws one of the names itself, so only its membership and the
  // matching description are checked.
  const std::string drawn = Text(dialog, kServerList);
  EXPECT_TRUE(drawn == "Alpha" || drawn == "Beta" || drawn == "Gamma") << "drawn: " << drawn;
  EXPECT_TRUE(WaitForText(dialog, kDescription, "About " + drawn));

  Pick(dialog, "Beta");
  EXPECT_TRUE(WaitForText(dialog, kDescription, "About Beta")) << Text(dialog, kDescription);
  EXPECT_EQ(Text(dialog, kWebButton), "Visit Beta");
  ASSERT_EQ(uidriver::Click(dialog, kConnect), uidriver::Result::kDone);
  EXPECT_EQ(patcher.Finish(30000), 232u) << "up to date with the patch server";
  EXPECT_TRUE(patcher.ErrorBoxes().empty());
  EXPECT_EQ(ReadSetting("Z3KServerIP"), "Beta");
  // The chosen name and its resolved address are stored separately. The untouched proxy leaves an
  // empty proxy text and Proxy 0; the default 99 would expose an absent value.
  EXPECT_EQ(ReadSetting("Z3KServerIP2"), PatchdAddress()) << "the listed name resolved to its address";
  EXPECT_EQ(ReadSetting("Z3KServerProxy"), "");
  EXPECT_EQ(ReadNumberSetting("Proxy", 99), 0u);
}

// An unlisted name keeps the last listed server's description; Connect
// stores it, no server answers, and after message 51 the dialog comes back
// for another choice.
TEST_F(ServerDialog, UnlistedNameKeepsTheLastDescriptionAndTheDialogComesBack) {
  ResetSettings({}, {});
  Patcher patcher(MakeInstallDir("dialog-unlisted", Record("Alpha", PatchdAddress())), "");
  HWND dialog = patcher.WaitForDialog("Zarkhold", kDialogWaitMs);
  ASSERT_NE(dialog, nullptr);
  Pick(dialog, "Alpha");
  ASSERT_TRUE(WaitForText(dialog, kDescription, "About Alpha"));

  // An empty text must disable Connect; the unlisted name then re-enables it while the description
  // and web caption keep Alpha's.
  Type(dialog, "");
  EXPECT_TRUE(WaitForEnabled(dialog, kConnect, 0)) << "an empty server text disables Connect";
  Type(dialog, "unlisted.invalid");
  EXPECT_TRUE(WaitForEnabled(dialog, kConnect, 1));
  EXPECT_EQ(Text(dialog, kDescription), "About Alpha");
  EXPECT_EQ(Text(dialog, kWebButton), "Visit Alpha");
  ASSERT_EQ(uidriver::Click(dialog, kConnect), uidriver::Result::kDone);
  // The first dialog must be gone before waiting again, or WaitForDialog would return this same
  // window.
  ASSERT_TRUE(uidriver::WaitUntilDestroyed(dialog, 5000));

  // WaitForDialog answers message 51 while it polls, which is how ErrorBoxes holds it afterwards.
  HWND again = patcher.WaitForDialog("Zarkhold", kDialogWaitMs);
  ASSERT_NE(again, nullptr) << "the dialog after the unreachable server";
  EXPECT_EQ(patcher.ErrorBoxes(), std::vector<std::string>{kMessage51});
  EXPECT_EQ(ReadSetting("Z3KServerIP"), "unlisted.invalid");
  // No record matches the unlisted text, so it is stored as both name and address.
  EXPECT_EQ(ReadSetting("Z3KServerIP2"), "unlisted.invalid");
  Pick(again, "Alpha");
  ASSERT_TRUE(WaitForText(again, kDescription, "About Alpha"));
  ASSERT_EQ(uidriver::Click(again, kConnect), uidriver::Result::kDone);
  EXPECT_EQ(patcher.Finish(30000), 232u) << "the second conversation reaches the patch server";
  EXPECT_EQ(ReadSetting("Z3KServerIP"), "Alpha");
  EXPECT_EQ(ReadSetting("Z3KServerIP2"), PatchdAddress());
}

TEST_F(ServerDialog, ProxyBoxAndEditFollowUseProxy) {
  struct Case {
    const char* label;
    DWORD storedProxy;
    bool checked;
    std::string editText;
  };
  // Both cases store the same proxy text and differ only in Proxy, so the box, the edit's enabled
  // state and its shown text are checked to follow that number.
  const Case cases[] = {
      {"proxy stored", 1, true, "127.0.0.1:3128"},
      {"no proxy", 0, false, ""},
  };
  for (const Case& c : cases) {
    ResetSettings({{"Z3KServerIP", "Alpha"}, {"Z3KServerProxy", "127.0.0.1:3128"}}, {{"Proxy", c.storedProxy}});
    Patcher patcher(MakeInstallDir("dialog-proxy", Record("Alpha", PatchdAddress())), "");
    HWND dialog = patcher.WaitForDialog("Zarkhold", kDialogWaitMs);
    ASSERT_NE(dialog, nullptr) << c.label;
    EXPECT_EQ(uidriver::CheckState(dialog, kProxyBox), c.checked ? BST_CHECKED : BST_UNCHECKED) << c.label;
    EXPECT_EQ(uidriver::IsEnabled(dialog, kProxyEdit), c.checked ? 1 : 0) << c.label;
    EXPECT_EQ(Text(dialog, kProxyEdit), c.editText) << c.label;
    // The player flips the box twice, then once more: the edit follows.
    for (bool checked : {!c.checked, c.checked, !c.checked}) {
      ASSERT_EQ(uidriver::SetCheck(dialog, kProxyBox, checked, 5000), uidriver::Result::kDone) << c.label;
      EXPECT_TRUE(WaitForEnabled(dialog, kProxyEdit, checked ? 1 : 0)) << c.label << " checked " << checked;
    }
    ASSERT_EQ(uidriver::Click(dialog, kConnect), uidriver::Result::kDone);
    EXPECT_EQ(patcher.Finish(30000), 232u) << c.label;
    // Three flips leave the box opposite to how it started, so a stored 1 ends as 0 and a stored 0
    // as 1.
    EXPECT_EQ(ReadNumberSetting("Proxy", 99), c.checked ? 0u : 1u) << c.label << ": the box as it was left";
    EXPECT_EQ(ReadSetting("Z3KServerProxy"), c.editText) << c.label;
  }
}

TEST_F(ServerDialog, LockServerChoiceDisablesTheList) {
  // With "Proxy Value" 1 the combo is disabled and shows the stored name, yet the description
  // follows it and Connect still works.
  ResetSettings({{"Z3KServerIP", "Beta"}}, {{"Proxy Value", 1}});
  Patcher patcher(MakeInstallDir("dialog-locked", ThreeServers()), "");
  HWND dialog = patcher.WaitForDialog("Zarkhold", kDialogWaitMs);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(uidriver::IsEnabled(dialog, kServerList), 0);
  EXPECT_EQ(Text(dialog, kServerList), "Beta");
  EXPECT_TRUE(WaitForText(dialog, kDescription, "About Beta")) << "the description still follows the choice";
  EXPECT_EQ(Text(dialog, kWebButton), "Visit Beta");
  ASSERT_EQ(uidriver::Click(dialog, kConnect), uidriver::Result::kDone);
  EXPECT_EQ(patcher.Finish(30000), 232u);
}

TEST_F(ServerDialog, CancelAndEscapeEndTheProgramWith234) {
  // Each pass starts a fresh patcher in a directory of the same name, which MakeInstallDir clears
  // first.
  for (const bool escape : {false, true}) {
    const char* label = escape ? "Escape" : "Cancel";
    ResetSettings({}, {});
    Patcher patcher(MakeInstallDir("dialog-cancel", ThreeServers()), "");
    HWND dialog = patcher.WaitForDialog("Zarkhold", kDialogWaitMs);
    ASSERT_NE(dialog, nullptr) << label;
    ASSERT_EQ(escape ? uidriver::SendEscape(dialog) : uidriver::Click(dialog, IDCANCEL), uidriver::Result::kDone)
        << label;
    EXPECT_EQ(patcher.Finish(10000), 234u) << label;
    // The key was left empty by ResetSettings, so after Cancel or Escape the name still reads as
    // missing.
    EXPECT_EQ(ReadSetting("Z3KServerIP"), "<missing>") << label << ": nothing stored";
  }
}

}  // namespace
