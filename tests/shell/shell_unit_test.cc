// The shell's pure parts and its single-instance lock (real sockets).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "main/program_settings.h"
#include "shell/linux/web_view_policy.h"
#include "shell/outside_address.h"
#include "shell/page_bundle.h"
#include "shell/page_files.h"
#include "shell/page_scripts.h"
#include "shell/single_instance.h"
#include "shell/webview_channel.h"

namespace vantrelo::shell {
namespace {

TEST(PageFiles, AddressesMapOntoPageFilesOfTheOwnOriginOnly) {
  struct Case {
    const char* address;
    const char* file;  // nullptr: refused
  };
  const Case cases[] = {
      {"vantrelo://app/", "index.html"},
      {"vantrelo://app/?x=1#top", "index.html"},
      {"vantrelo://app/index.html", "index.html"},
      {"vantrelo://app/assets/index-Ab12.js?v=3#x", "assets/index-Ab12.js"},
      {"vantrelo://app", nullptr},
      {"vantrelo://app.example/", nullptr},
      {"vantrelo://app@evil/", nullptr},
      {"vantrelo://other/index.html", nullptr},
      {"https://app/index.html", nullptr},
      {"vantrelo://app/../etc/passwd", nullptr},
      {"vantrelo://app/assets/./a.js", nullptr},
      {"vantrelo://app/assets//a.js", nullptr},
      {"vantrelo://app/assets/", nullptr},
      {"vantrelo://app/%2e%2e/x", nullptr},
      {"vantrelo://app/a\\b", nullptr},
  };
  for (const auto& c : cases) {
    auto file = pageFileFor(c.address);
    if (c.file == nullptr) {
      EXPECT_FALSE(file.ok()) << c.address;
    } else {
      // ASSERT rather than EXPECT, because the next line reads value(), which needs a successful
      // result. It ends the whole test, so later rows are not tried after such a failure.
      ASSERT_TRUE(file.ok()) << c.address;
      EXPECT_EQ(file.value(), c.file);
    }
    EXPECT_EQ(isPageAddress(c.address), std::string(c.address).starts_with("vantrelo://app/"))
        << c.address;
  }
}

// The extension is matched without regard to case (".CSS"). In "assets.d/noextension" the last dot
// belongs to the folder, so the file has no extension and gets the general binary type.
TEST(PageFiles, ContentTypesComeFromTheExtension) {
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/index-x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/style-x.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/banner-x.jpg"), "image/jpeg");
  EXPECT_EQ(contentTypeFor("assets/logo-x.png"), "image/png");
  EXPECT_EQ(contentTypeFor("assets/font.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("assets/icon.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("assets.d/noextension"), "application/octet-stream");
}

TEST(OutsideAddress, OnlyWebAddressesAndJoinLinksGoToTheDesktop) {
  const struct {
    const char* address;
    bool openable;
  } cases[] = {
      {"https://discord.example/invite/x", true},
      {"HTTPS://example.test/", true},
      {"http://203.0.113.7:8080/a?b=c#d", true},
      {"fivem://connect/203.0.113.7:30120", true},
      {"file:///etc/shadow", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"blob:vantrelo://app/1234", false},
      {"made-up-scheme://x/y", false},
      {"steam://run/1", false},
      {"vantrelo://app/", false},
      {"https:///etc/passwd", false},
      {"https:example.test", false},
      {"//example.test/", false},
      {"https://exa mple.test/", false},
      {"https://example.test/\n--arg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOpenableAddress(c.address), c.openable) << c.address;
  EXPECT_FALSE(isOpenableAddress("https://example.test/" + std::string(kMaxOutsideAddress, 'a')));
}

TEST(OutsideAddress, LoggedWithoutQueryOrFragment) {
  EXPECT_EQ(addressForLog("https://example.test/join?token=secret#frag"),
            "https://example.test/join");
  EXPECT_EQ(addressForLog("file:///etc/shadow"), "file:///etc/shadow");
  // Control characters are replaced one for one, so the line break and the \x01 give two question
  // marks, and a logged address cannot start a new log line.
  EXPECT_EQ(addressForLog("javascript:x\n\x01"), "javascript:x??");
  // The literals are split because a hex escape takes in all hex digits that follow: "\x01b" would
  // be the single byte 0x1b. Replacement goes by bytes, so the two-byte letter c3 a9 leaves two
  // question marks.
  EXPECT_EQ(addressForLog("a\x01"
                          "b\xc3\xa9"),
            "a?b??");
  // The cut comes at 200 characters and the dots are added after it, so the longest form seen here
  // has 203.
  EXPECT_EQ(addressForLog(std::string(300, 'a')), std::string(200, 'a') + "...");
}

// These are plain text searches. The semicolon inside "script-src 'self';" matters: it shows that
// no further source follows 'self' in that directive.
TEST(PageFiles, PolicyAllowsOnlyThePageOwnScripts) {
  const std::string policy(kPageContentSecurityPolicy);
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "connect-src 'none'", "frame-src 'none'",
        "object-src 'none'", "img-src 'self' data: https: http:"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // One word covers 'unsafe-inline', 'unsafe-eval' and their kin, in whichever directive they
  // might turn up.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

TEST(PageScripts, NamesAndMarkerAreEmbeddedAsJsonLiterals) {
  // The second name carries a quote that would end a JavaScript string early if it were pasted in
  // as it is. It has to come out as \" inside the array, while "</script>" passes through
  // unchanged.
  const std::string bridge = bridgeScript({"App.GetServerList", "App.\"quote</script>"});
  EXPECT_NE(bridge.find(R"(["App.GetServerList","App.\"quote</script>"])"), std::string::npos);
  EXPECT_NE(bridge.find(R"(messageHandlers["vantreloBridge"])"), std::string::npos);
  const std::string runtime = runtimeScript("widows", "1");
  // Property name and value each land in the script as a complete quoted literal. The value is
  // compared after trim(), so blanks around it in the computed style do not matter.
  EXPECT_NE(runtime.find(R"(getPropertyValue("widows"))"), std::string::npos);
  EXPECT_NE(runtime.find(R"(value.trim() === "1")"), std::string::npos);
}

TEST(PageBundle, HoldsEveryFileOfThePageByteForByte) {
  const auto files = bundledPageFiles();
  // A file added to the test page changes this count and belongs in the list of names below. The
  // resource list resources.gresource.xml is itself one of the four.
  ASSERT_EQ(files.size(), 4u);  // the test page's four files
  for (const char* name : {"index.html", "style.css", "test.js", "resources.gresource.xml"}) {
    std::ifstream file(std::string(VANTRELO_TEST_PAGE_DIR) + "/" + name, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string.
    const std::string expected((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    const auto bundled = findBundledFile(files, name);
    ASSERT_TRUE(bundled) << name;
    EXPECT_EQ(*bundled, expected) << name;
  }
  // Names are matched whole and relative to the page's root, the form pageFileFor returns. A
  // leading slash therefore finds nothing, and neither does any name in an empty bundle.
  EXPECT_FALSE(findBundledFile(files, "missing.js"));
  EXPECT_FALSE(findBundledFile(files, "/index.html"));
  EXPECT_FALSE(findBundledFile({}, "index.html"));
}

// An address is rewritten when it starts with the web view's exact origin and a slash; anything
// else comes back unchanged. The checks after the table rely on that: an unchanged foreign address
// is still foreign to isPageAddress, so callers can pass on whatever the web view reports without
// testing it first.
TEST(WebViewChannel, TheWebViewsOriginMapsOntoThePagesOwn) {
  struct Case {
    const char* address;
    const char* page;
  };
  const Case cases[] = {
      {"http://app.vantrelo.invalid/", "vantrelo://app/"},
      {"http://app.vantrelo.invalid/assets/a.js?x#y", "vantrelo://app/assets/a.js?x#y"},
      {"http://app.vantrelo.invalid", "http://app.vantrelo.invalid"},
      {"http://app.vantrelo.invalid.example.com/", "http://app.vantrelo.invalid.example.com/"},
      {"http://app.vantrelo.invalid:8080/", "http://app.vantrelo.invalid:8080/"},
      // The https twin is another origin: never the page.
      {"https://app.vantrelo.invalid/", "https://app.vantrelo.invalid/"},
      {"vantrelo://app/", "vantrelo://app/"},
  };
  for (const auto& c : cases) EXPECT_EQ(pageAddressFromWebView(c.address), c.page) << c.address;
  EXPECT_TRUE(isPageAddress(pageAddressFromWebView("http://app.vantrelo.invalid/index.html")));
  EXPECT_FALSE(isPageAddress(pageAddressFromWebView("http://app.vantrelo.invalid.evil/")));
  EXPECT_FALSE(isPageAddress(pageAddressFromWebView("https://app.vantrelo.invalid/index.html")));
  EXPECT_EQ(pageFileFor(pageAddressFromWebView("http://app.vantrelo.invalid/")).value(),
            "index.html");
  EXPECT_FALSE(pageFileFor(pageAddressFromWebView("http://app.vantrelo.invalid/../x")));
}

// The service's server images are http: addresses. On the web view's page they are neither
// mixed content (the page is http: too, as on Linux, where the page's own scheme is not https)
// nor refused by the page's policy, which the Windows backend sends with every page file.
TEST(WebViewChannel, AnHttpImageOfTheServiceLoadsOnTheWebViewsPage) {
  const std::string image = "http://203.0.113.7:4961/images/server1.png";
  EXPECT_TRUE(kWebViewPageOrigin.starts_with("http://")) << "an https page blocks " << image;
  const std::string policy(kPageContentSecurityPolicy);
  const auto start = policy.find("img-src ");
  ASSERT_NE(start, std::string::npos);
  const std::string images = policy.substr(start, policy.find(';', start) - start) + " ";
  EXPECT_NE(images.find(" http: "), std::string::npos) << images;
  EXPECT_NE(images.find(" https: "), std::string::npos) << images;
  // Everything else stays shut.
  EXPECT_NE(policy.find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
}

TEST(WebViewChannel, PageMessagesAreReadStrictlyAndRepliesCarryAnyText) {
  // The body is a string that itself holds JSON. It is handed on as text with one layer of
  // escaping removed, and is not parsed at this level.
  auto message = parseChannelMessage(R"({"channel":"vantreloBridge","seq":7,"body":"{\"id\":1}"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->channel, "vantreloBridge");
  EXPECT_EQ(message->seq, 7u);
  EXPECT_EQ(message->body, R"({"id":1})");
  // Each row breaks one rule: the message must be an object with all three fields, channel and
  // body must be strings, and seq must be a whole number from 1 up to 9007199254740991. The
  // refused 9007199254740992 is 2^53, where a JavaScript number stops telling neighbours apart.
  // The last row is cut off before its closing brace.
  for (const char* bad :
       {"", "null", "[]", "\"text\"", R"({"channel":"vantreloBridge","seq":7})",
        R"({"channel":1,"seq":7,"body":""})", R"({"channel":"x","seq":-1,"body":""})",
        R"({"channel":"x","seq":0,"body":""})", R"({"channel":"x","seq":1.5,"body":""})",
        R"({"channel":"x","seq":9007199254740992,"body":""})",
        R"({"channel":"x","seq":1,"body":{"nested":[1]}})",
        R"({"channel":"x","seq":1,"body":"")"}) {
    EXPECT_FALSE(parseChannelMessage(bad)) << bad;
  }
  // Well-formed, but the body alone has 1048576 characters: size is a reason for refusal by
  // itself.
  EXPECT_FALSE(parseChannelMessage(R"({"channel":"x","seq":1,"body":")" +
                                   std::string(1 << 20, 'a') + "\"}"));

  // No reply text gives a JSON null, and the seq still goes back so the page can match it to its
  // call. The text is compared exactly, so the order of the keys counts as well.
  EXPECT_EQ(channelReply(7, std::nullopt), R"({"reply":null,"seq":7})");
  EXPECT_EQ(channelReply(8, std::string(R"({"id":1,"result":null})")),
            R"({"reply":"{\"id\":1,\"result\":null}","seq":8})");
  // Text that is not UTF-8 still gives a reply the page can read.
  EXPECT_EQ(channelReply(9, std::string("a\xff")), "{\"reply\":\"a\xef\xbf\xbd\",\"seq\":9}");
}

TEST(WebViewChannel, TheRuntimeVersionIsComparedPartByPart) {
  struct Case {
    const char* version;
    bool enough;
  };
  const Case cases[] = {
      {"94.0.992.31", true},   {"94.0.992.30", false},  {"94.0.1000.0", true},
      {"120.0.2210.91", true}, {"93.9.9999.99", false}, {"94.0.992.31 beta", true},
      {"100", true},           {"94.0.992", false},     {"", false},
      {"94.0.992.x", false},   {"94..992.31", false},   {"1234567890.0.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isVersionAtLeast(c.version, "94.0.992.31"), c.enough) << c.version;
}

// The searched texts include their quotes and brackets, so they match whole JSON literals. Bridge
// and runtime must stand in one array in this order; the gesture channel is named apart from them.
TEST(WebViewChannel, TheChannelScriptNamesBothChannelsAndTheOrigin) {
  const std::string script = channelScript();
  EXPECT_NE(script.find("\"http://app.vantrelo.invalid\""), std::string::npos);
  EXPECT_NE(script.find("\"vantreloGesture\""), std::string::npos);
  EXPECT_NE(script.find("[\"vantreloBridge\",\"vantreloRuntime\"]"), std::string::npos);
}

// The channel script as the web view runs it, in front of the page scripts, with a stand-in for
// the web view's message pipe (tests/shell/webview/channel_driver.js, run by node).
TEST(WebViewChannel, PageCallsTravelOverThePipeAndSettleFromReplies) {
  // Without node the test is reported as skipped, not passed.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string scripts = channelScript() +
                              bridgeScript({"App.GetServerList", "App.SConnect"}) +
                              runtimeScript("widows", "1");
  // mkdtemp writes the real name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char directory[] = "/tmp/vantrelo-channel-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/scripts.js";
  // The unnamed stream is closed at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(path) << scripts;
  const std::string driver = std::string(VANTRELO_TEST_SOURCE_DIR) + "/webview/channel_driver.js";
  for (const char* origin : {"http://app.vantrelo.invalid", "https://app.vantrelo.invalid",
                             "https://elsewhere.example"}) {
    const std::string command = "node '" + driver + "' '" + path + "' '" + origin + "'";
    // std::system gives 0 when the command ran and exited with 0; a failed check in the driver has
    // to show as another exit code.
    EXPECT_EQ(std::system(command.c_str()), 0) << origin;
  }
  std::remove(path.c_str());
  rmdir(directory);
}

// A request that is not understood carries an empty url, even if the message held one. The last
// row has a valid op and address, yet the nested array in an extra field turns the whole message
// into unknown.
TEST(PageScripts, RuntimeMessages) {
  using Kind = RuntimeRequest::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* url;
  };
  const Case cases[] = {
      {R"({"op":"openURL","url":"https://example.test/x"})", Kind::openUrl,
       "https://example.test/x"},
      {R"({"op":"startDrag"})", Kind::startDrag, ""},
      {R"({"op":"openURL"})", Kind::unknown, ""},
      {R"({"op":"openURL","url":7})", Kind::unknown, ""},
      {R"({"op":"reload"})", Kind::unknown, ""},
      {R"(["openURL"])", Kind::unknown, ""},
      {"not json", Kind::unknown, ""},
      {"", Kind::unknown, ""},
      {R"({"op":"openURL","url":"https://example.test/x","more":[[]]})", Kind::unknown, ""},
  };
  for (const auto& c : cases) {
    const RuntimeRequest request = parseRuntimeMessage(c.text);
    EXPECT_EQ(request.kind, c.kind) << c.text;
    EXPECT_EQ(request.url, c.url) << c.text;
  }
}

// Key and modifiers decide together: r reloads with Ctrl but is typing without it, and Left goes
// back in the history with Alt but moves the caret alone. With Shift held GDK reports the capital
// letter, hence GDK_KEY_R and GDK_KEY_I next to ctrlShift.
TEST(WebViewPolicy, BrowserAcceleratorsAreTakenEditingKeysAreNot) {
  const auto ctrl = GDK_CONTROL_MASK;
  // In C++ the | of two enum values gives an int, which does not turn back into the enum without a
  // cast.
  const auto ctrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const auto none = static_cast<GdkModifierType>(0);
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_F5, none));
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_F7, none));  // caret browsing
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_r, ctrl));
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_R, ctrlShift));
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_plus, ctrl));
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_0, ctrl));
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_I, ctrlShift));
  EXPECT_TRUE(gtk::isBrowserAccelerator(GDK_KEY_Left, GDK_MOD1_MASK));
  EXPECT_FALSE(gtk::isBrowserAccelerator(GDK_KEY_c, ctrl));
  EXPECT_FALSE(gtk::isBrowserAccelerator(GDK_KEY_v, ctrl));
  EXPECT_FALSE(gtk::isBrowserAccelerator(GDK_KEY_a, ctrl));
  EXPECT_FALSE(gtk::isBrowserAccelerator(GDK_KEY_z, ctrl));
  EXPECT_FALSE(gtk::isBrowserAccelerator(GDK_KEY_r, none));
  EXPECT_FALSE(gtk::isBrowserAccelerator(GDK_KEY_Left, none));
}

TEST(ForwardedLaunch, RoundTripsAndRefusesMalformedMessages) {
  // An argument with a blank and an empty one must both survive: the list travels as a list, not
  // as one joined command line.
  const ForwardedLaunch launch{{"a", "b c", ""}, "/home/user/dir with space"};
  auto decoded = decodeLaunch(encodeLaunch(launch));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->arguments, launch.arguments);
  EXPECT_EQ(decoded->workingDirectory, launch.workingDirectory);
  // Each row is refused whole instead of being filled with defaults: wrong outer type, args that
  // is not a list, a list with a number in it, a missing cwd.
  for (const char* bad :
       {"", "[]", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    EXPECT_FALSE(decodeLaunch(bad).ok()) << bad;
  }
}

// A second launch from a folder or with an argument whose name is not UTF-8 (Linux file names
// are bytes) still reaches the running instance, and ends quietly instead of aborting.
TEST(ForwardedLaunch, BytesThatAreNotUtf8GoAsReplacementCharacters) {
  // Three kinds of bad bytes: a lone Latin-1 letter, two bytes that never occur in UTF-8, and the
  // first byte of a two-byte sequence cut off by the end of the text.
  const ForwardedLaunch launch{{"caf\xe9", "ok", "\xff\xfe"}, "/home/user/\xc3"};
  std::string encoded;
  ASSERT_NO_THROW(encoded = encodeLaunch(launch));
  auto decoded = decodeLaunch(encoded);
  ASSERT_TRUE(decoded.ok()) << encoded;
  // ef bf bd is U+FFFD in UTF-8. The two bytes ff fe become two of them, and the good argument
  // between the bad ones keeps its place.
  EXPECT_EQ(decoded->arguments,
            (std::vector<std::string>{"caf\xef\xbf\xbd", "ok", "\xef\xbf\xbd\xef\xbf\xbd"}));
  EXPECT_EQ(decoded->workingDirectory, "/home/user/\xef\xbf\xbd");
}

// Gives each test a lock name of its own, so that test runs side by side, or a running program, do
// not meet on it. The text has the shape of a UUID: 36 characters and the closing zero make 37.
std::string freshLockId() {
  std::random_device random;
  char text[37];
  // The last group needs 48 bits for its 12 hex digits: 32 random bits shifted up by 16, with 16
  // more filled in below.
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", random(),
                static_cast<unsigned long long>(random()) << 16 | random() % 65536);
  return text;
}

TEST(SingleInstance, FirstHoldsTheLockLaterOnesForwardAndItEndsWithTheHolder) {
  const std::string id = freshLockId();
  auto first = SingleInstance::acquire(id, {{}, "/"});
  ASSERT_EQ(first->role(), SingleInstance::Role::first);
  // Each later instance is a temporary that is gone at the end of its statement. Three in a row
  // show that the holder goes on listening after a forwarded launch.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SingleInstance::acquire(id, {{"x"}, "/tmp"})->role(),
              SingleInstance::Role::forwarded);
  }
  first.reset();  // the holder ends: the name is free again
  EXPECT_EQ(SingleInstance::acquire(id, {{}, "/"})->role(), SingleInstance::Role::first);
}

TEST(SingleInstance, LockTakenButNobodyListeningMeansIndependent) {
  const std::string id = freshLockId();
  // Must be built just as the lock builds its name. With another name the bind would not collide
  // and acquire would become first.
  const std::string name = "vantrelo-" + id;
  // Someone holds the name without listening on it.
  const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays zero, which on Linux marks an abstract name: no file is made, and the name
  // is free once its socket is closed.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // In an abstract name all bytes within the length count, zeros too, so sizeof address would bind
  // a different name. Here it is 2 bytes of family, the leading zero and 45 characters: 48.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), length), 0);
  // The name is taken, so this cannot be first, and a connection is refused, so nothing can be
  // forwarded. The instance runs on its own instead of failing.
  EXPECT_EQ(SingleInstance::acquire(id, {{}, "/"})->role(), SingleInstance::Role::independent);
  ::close(squatter);
}

// A client that trickles one byte every 1.5 s: the listener cuts it off after its deadline, and
// the instance ends at once while another such client is still trickling.
TEST(SingleInstance, ATricklingClientHoldsNothing) {
  const std::string id = freshLockId();
  const std::string name = "vantrelo-" + id;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto first = SingleInstance::acquire(id, {{}, "/"});
  ASSERT_EQ(first->role(), SingleInstance::Role::first);

  // Sends an opening brace and then more of the same, a message that never becomes complete.
  // cutOff is set when the listener closes the connection in good order; if connecting fails it
  // stays false, and the check after the first join reports that.
  auto trickle = [&](std::atomic<bool>& cutOff, std::atomic<bool>& stop) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    for (int i = 0; i < 20 && !stop; ++i) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test program.
      if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
      pollfd closed{fd, POLLIN, 0};
      // The wait serves as the pause between bytes and as the watch for a hang-up, since a closed
      // connection becomes readable at once.
      if (::poll(&closed, 1, 1500) > 0) {
        char byte;
        // A result of 0 bytes is the end of the stream, as opposed to data or an error.
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
          cutOff = true;
          break;
        }
      }
    }
    ::close(fd);
  };
  std::atomic<bool> firstCutOff{false}, secondCutOff{false}, stop{false};
  std::thread one([&] { trickle(firstCutOff, stop); });
  one.join();  // ends when the listener hangs up (or after 30 s of trickling)
  EXPECT_TRUE(firstCutOff);

  std::thread two([&] { trickle(secondCutOff, stop); });
  // Time for the second client to connect and send its first byte, so that the reset below meets a
  // connection in use.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  first.reset();
  // The client would go on for up to 30 s, so staying under 5 s shows that the destructor does not
  // wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Set after the measurement, so it cannot help the reset along. The client may take up to 1.5 s
  // to notice, and the join must come before the flags it refers to go out of scope.
  stop = true;
  two.join();
}

// The joining cannot be undone: {"a", "b c"} and {"a", "b", "c"} both give "a b c". An empty
// argument still gets its separator, which leaves the leading blank in the last case.
TEST(ProgramSettings, ParameterTextJoinsWithSingleSpacesWithoutQuoting) {
  EXPECT_EQ(parameterText({}), "");
  EXPECT_EQ(parameterText({"a"}), "a");
  EXPECT_EQ(parameterText({"a", "b c"}), "a b c");
  EXPECT_EQ(parameterText({"", "x", "\"q\""}), " x \"q\"");
}

// shell_test_host.cc spells out the same title, size and marker for itself and does not follow a
// change made here. An alpha of 0 means a fully transparent window background, and 36 is the
// length of a UUID in text form.
TEST(ProgramSettings, TheWindowOfTheProgram) {
  const ShellSettings settings = programShellSettings({"a"});
  EXPECT_EQ(settings.title, "Vantrelo");
  EXPECT_EQ(settings.width, 1350);
  EXPECT_EQ(settings.height, 760);
  EXPECT_FALSE(settings.resizable);
  EXPECT_FALSE(settings.frameless);
  EXPECT_EQ(settings.background.alpha, 0);
  EXPECT_EQ(settings.dragMarkerProperty, "widows");
  EXPECT_EQ(settings.dragMarkerValue, "1");
  EXPECT_EQ(settings.instanceLockId.size(), 36u);
  EXPECT_EQ(settings.arguments, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vantrelo::shell
