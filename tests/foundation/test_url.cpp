#include <gtest/gtest.h>

#include "platform/foundation/URL.h"

using platform::URL;
using platform::lastPathComponentOfString;

TEST(URLParsing, AllComponents) {
    auto url = URL::URLWithString("HTTPS://user:p%40ss@Example.com:8443/a%20b/c.pkg?x=1&y=2#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "p@ss");
    EXPECT_EQ(url->host(), "Example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a b/c.pkg");
    EXPECT_EQ(url->query(), "x=1&y=2");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->absoluteString(), "HTTPS://user:p%40ss@Example.com:8443/a%20b/c.pkg?x=1&y=2#frag");
    EXPECT_FALSE(url->isFileURL());
}

TEST(URLParsing, HostsPortsAndOtherForms) {
    auto v6 = URL::URLWithString("http://[::1]:8080/feed.json");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_EQ(v6->port(), 8080);
    EXPECT_EQ(v6->path(), "/feed.json");

    auto noPort = URL::URLWithString("http://example.com");
    ASSERT_TRUE(noPort);
    EXPECT_FALSE(noPort->port().has_value());
    EXPECT_EQ(noPort->path(), "");

    auto maxPort = URL::URLWithString("http://h:65535/");
    ASSERT_TRUE(maxPort);
    EXPECT_EQ(maxPort->port(), 65535);

    auto file = URL::URLWithString("file:///tmp/x.plist");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isFileURL());
    EXPECT_EQ(file->host(), "");
    EXPECT_EQ(file->path(), "/tmp/x.plist");

    // The query may hold '/' and ':' without being mistaken for a path or port.
    auto query = URL::URLWithString("http://h/p?next=http://other:1/x");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->host(), "h");
    EXPECT_FALSE(query->port().has_value());
    EXPECT_EQ(query->path(), "/p");
    EXPECT_EQ(query->query(), "next=http://other:1/x");

    auto relative = URL::URLWithString("dir/file.txt");
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->scheme(), "");
    EXPECT_EQ(relative->host(), "");
    EXPECT_EQ(relative->path(), "dir/file.txt");
}

TEST(URLParsing, RejectsMalformedText) {
    for (const char* bad : {"", "http://exa mple.com/", "http://h/a b", "http://h/\t", "http://h/\x7f",
                            "http://h/caf\xc3\xa9", "http://h:99999/", "http://h:12a/", "http://h:-1/",
                            "http://[::1/", "http://[::1]x/", "http://h/%zz", "http://h/%4", "http://a{b}/",
                            "http://h/a#b#c", "http://a:b:c/"}) {
        EXPECT_FALSE(URL::URLWithString(bad)) << "accepted: " << bad;
    }
}

TEST(URLParsing, LastPathComponent) {
    EXPECT_EQ(URL::URLWithString("http://h/a/b/Product.pkg")->lastPathComponent(), "Product.pkg");
    EXPECT_EQ(URL::URLWithString("http://h/dir/")->lastPathComponent(), "dir");
    EXPECT_EQ(URL::URLWithString("http://h")->lastPathComponent(), "");
    EXPECT_EQ(URL::URLWithString("http://h/")->lastPathComponent(), "/");
    EXPECT_EQ(URL::URLWithString("http://h/My%20App.dmg?x=/y")->lastPathComponent(), "My App.dmg");
}

TEST(URLParsing, LastPathComponentOfPlainStrings) {
    EXPECT_EQ(lastPathComponentOfString("/a/b/"), "b");
    EXPECT_EQ(lastPathComponentOfString("/a/b"), "b");
    EXPECT_EQ(lastPathComponentOfString("/"), "/");
    EXPECT_EQ(lastPathComponentOfString("///"), "/");
    EXPECT_EQ(lastPathComponentOfString("abc"), "abc");
    EXPECT_EQ(lastPathComponentOfString(""), "");
    EXPECT_EQ(lastPathComponentOfString("a//"), "a");
    EXPECT_EQ(lastPathComponentOfString("http://h/x/Setup.pkg"), "Setup.pkg");
}
