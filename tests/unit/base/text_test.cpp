/*
 * Checks the functions that prepare foreign text for messages: quoting values, cutting names,
 * reducing a program's output to its distinct lines and rewording resolver errors. The tests share
 * no state; nearly all walk a table of raw strings and compare the whole result, so a stray
 * separator or quote fails too. Lengths are mostly told in characters, and the multi-byte cases
 * show where a count of bytes would differ. Many inputs are spelled as hex escapes, which take in
 * any hex digit that follows; that is why some literals are split in two.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace halvora {
namespace {

TEST(QuoteValue, EscapesWhatCouldHideOrReorderText) {
  struct Case {
    // A std::string, because one value holds a NUL: its length of 11 is given explicitly, as a
    // plain literal would end after "nul".
    std::string value;
    const char* quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\r\tc\b\f", R"("a\nb\r\tc\b\f")"},
      {std::string("nul\0x\x1b[31m\x7f", 11), R"("nul\u0000x\u001b[31m\u007f")"},
      {"\xc2\x85 next line", R"("\u0085 next line")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // Right-to-left override, isolates, marks and the Arabic letter mark.
      {"\xe2\x80\xae" "cod.exe", R"("\u202ecod.exe")"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", R"("\u2066x\u2069\u200e\u200f\u061c")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"bad \xff\xc3 utf8", R"("bad \xff\xc3 utf8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_value(c.value), c.quoted) << c.quoted;
}

TEST(QuoteValue, OtherQuotesAndBareValues) {
  // Only the quote in use is escaped: between single quotes the inner double quotes stay as they
  // are.
  EXPECT_EQ(quote_value("it's \"x\"", '\''), R"('it\'s "x"')");
  EXPECT_EQ(quote_value("a`b", '`'), R"(`a\`b`)");
  // A bare value gets no quotes, so its backslash and double quotes need no escape. The line end
  // and the right-to-left override are escaped all the same.
  EXPECT_EQ(quote_value("C:\\dir \"x\"\n\xe2\x80\xae", kBareValue), R"(C:\dir "x"\n\u202e)");
  EXPECT_EQ(quote_value(std::string(300, 'z'), kBareValue), std::string(200, 'z') + " (first 200 of 300 characters)");
}

TEST(QuoteValue, ShortPlainValuesReadAsTheirJsonString) {
  // This holds for short values whose escapes JSON shares. By default dump() leaves characters
  // beyond ASCII as they are, so a value with a right-to-left override would differ.
  for (std::string v : {"abc", "x y z", "tab\there", "q\"uote"}) EXPECT_EQ(quote_value(v), nlohmann::json(v).dump());
}

TEST(QuoteValue, LongValuesAreCutAndTheirLengthTold) {
  // The limit is inclusive: 200 characters stay whole without a note, and 201 are cut to 200 with
  // one.
  EXPECT_EQ(quote_value(std::string(200, 'a')), "\"" + std::string(200, 'a') + "\"");
  EXPECT_EQ(quote_value(std::string(201, 'a')), "\"" + std::string(200, 'a') + "\" (first 200 of 201 characters)");
  std::string escaped_lines;
  for (int i = 0; i < 200; ++i) escaped_lines += "\\n";
  // The cut counts characters of the value, not of the escaped text: 200 line ends become 400
  // characters between the quotes. The note gives the full length, 1 << 20 = 1048576.
  EXPECT_EQ(quote_value(std::string(1 << 20, '\n')), "\"" + escaped_lines + "\" (first 200 of 1048576 characters)");
  // Characters, not bytes: a multi-byte character is never split.
  std::string euros;
  for (int i = 0; i < 300; ++i) euros += "\xe2\x82\xac";
  const auto q = quote_value(euros);
  // Each euro sign takes three bytes, so 200 of them are 600 bytes. A cut at 200 bytes would keep
  // 66 signs and two bytes of the next.
  EXPECT_EQ(q, "\"" + euros.substr(0, 600) + "\" (first 200 of 300 characters)");
}

// A name in a refusal: whole up to 100 characters, else cut between two characters and "...".
TEST(CutName, LongNamesEndInDotsBetweenCharacters) {
  std::string euros;
  for (int i = 0; i < 150; ++i) euros += "\xe2\x82\xac";
  const struct {
    const char* what;
    std::string name;
    // With 99 letters before the euro signs, the first sign is the 100th character and stays
    // whole, from byte 99 to byte 101. In the broken sequence \xe2 counts as the 100th character
    // by itself, so \x82 is already cut off. Unlike quote_value, cut_name passes such bytes on
    // unescaped.
    std::string shown;
  } cases[] = {
      {"empty", "", ""},
      {"short", "get_ble_status", "get_ble_status"},
      {"exactly 100", std::string(100, 'a'), std::string(100, 'a')},
      {"101", std::string(101, 'a'), std::string(100, 'a') + "..."},
      {"32 MiB", std::string(32u << 20, 'x'), std::string(100, 'x') + "..."},
      {"three-byte characters", euros, euros.substr(0, 300) + "..."},
      {"a character across the cut", std::string(99, 'a') + euros, std::string(99, 'a') + "\xe2\x82\xac..."},
      {"bytes that are not UTF-8 count one each", std::string(120, '\xff'), std::string(100, '\xff') + "..."},
      {"a broken sequence at the cut", std::string(99, 'a') + "\xe2\x82" + "zz", std::string(99, 'a') + "\xe2..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_name(c.name), c.shown) << c.what;
  // The second argument replaces the limit of 100; the dots come on top of it, so the result has
  // six characters.
  EXPECT_EQ(cut_name("abcdef", 3), "abc...");
}

// Other programs' words in an error text: no line ends, no blank lines, a repeated cause said once.
TEST(ProgramWords, OneCleanStatementOfEachCause) {
  const std::string kResolve = "getaddrinfo host:2222: Name or service not known";
  struct Case {
    std::string raw;
    // Joins the lines that are left, so it must not appear for blank ones: input of line ends and
    // spaces alone gives an empty text.
    std::string separator;
    // A lone \r ends a line just as \n and \r\n do, and spaces around a line are dropped. A repeat
    // need not be adjacent: the second "first" goes although "second" stands between. A byte that
    // is not UTF-8 becomes U+FFFD, the bytes EF BF BD.
    std::string words;
  } cases[] = {
      {"Method \"ReadValue\" with signature \"a{sv}\" doesn't exist\n", "; ",
       "Method \"ReadValue\" with signature \"a{sv}\" doesn't exist"},
      {kResolve + "\r\n" + kResolve + "\r\n" + kResolve + "\r\n" + kResolve + "\r\n" + kResolve + "\r\n", "; ",
       kResolve},
      {"first\r\n\r\n  second  \nfirst\rthird", "; ", "first; second; third"},
      {"Pulling db\nPulling db\nError: no space left\n", "\n", "Pulling db\nError: no space left"},
      {"bad \xff byte\n", "\n", "bad \xEF\xBF\xBD byte"},
      {"\r\n \n", "; ", ""},
      {"", "\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(program_words(c.raw, c.separator), c.words) << c.raw;
}

// However much another program wrote, its words keep only its first and its last lines (each cut),
// still without repeats, and say that lines were left out between them.
TEST(ProgramWords, LongOutputKeepsItsFirstAndLastLines) {
  const auto step = [](std::size_t i) { return "step " + std::to_string(i); };
  // Raw output of the steps from up to but not including to, each with its line end; joined gives
  // the same range as program_words should return it.
  const auto lines = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += step(i) + "\n";
    return text;
  };
  const auto joined = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += (text.empty() ? "" : "; ") + step(i);
    return text;
  };
  const std::string long_line(1'000'000, 'x');
  const std::string cut_line = std::string(kProgramLineMaxChars, 'x') + "...";
  // The expected texts are built from the library's own limits. With one line more than kHead +
  // kTail, step kHead is the one left out, so the tail starts at kHead + 1.
  const std::size_t kHead = kProgramWordsHeadLines, kTail = kProgramWordsTailLines;
  const std::string kLeftOut(kProgramWordsLeftOut);
  struct Case {
    const char* name;
    std::string raw;
    // Repeats of lines still kept do not push others out of the tail. A line that was left out
    // counts as new when it comes back: step 50 takes a place at the end, and step 100 - kTail
    // drops out. Lines are compared after the cut, so two long ones that differ only in their last
    // character become one.
    std::string words;
  } cases[] = {
      {"exactly the lines kept", lines(0, kHead + kTail), joined(0, kHead + kTail)},
      {"one line more", lines(0, kHead + kTail + 1), joined(0, kHead) + "; " + kLeftOut + "; " + joined(kHead + 1, kHead + kTail + 1)},
      {"a hundred thousand lines", lines(0, 100'000),
       joined(0, kHead) + "; " + kLeftOut + "; " + joined(100'000 - kTail, 100'000)},
      {"repeats of the first and the last lines at the end", lines(0, 100'000) + step(0) + "\n" + step(99'999) + "\n" + step(99'990),
       joined(0, kHead) + "; " + kLeftOut + "; " + joined(100'000 - kTail, 100'000)},
      {"a line left out comes back", lines(0, 100) + step(50),
       joined(0, kHead) + "; " + kLeftOut + "; " + joined(100 - kTail + 1, 100) + "; " + step(50)},
      {"a long line", "first\n" + long_line + "\n" + long_line + "x\nlast", "first; " + cut_line + "; last"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_words(c.raw, "; "), c.words) << c.name;

  // Long distinct lines, many of them: the text stays within the lines kept.
  std::string raw;
  for (std::size_t i = 0; i < 2000; ++i) raw += step(i) + long_line.substr(0, 5000) + "\n";
  // Each kept line may take its limit plus four: three dots and one character of separator. The
  // words for the left-out lines and one more separator are added once.
  EXPECT_LE(program_words(raw).size(), (kHead + kTail) * (kProgramLineMaxChars + 4) + kLeftOut.size() + 1);
}

// The resolver's complaints in ssh's, scp's and ssh-keyscan's words become a person's words; the
// rest of the text stays as it was.
TEST(ResolverWords, HostNotFoundAndLookupFailure) {
  const std::string kGone = "the host name nosuch-host.invalid was not found";
  const std::string kAgain = "could not look up the host name nosuch-host.invalid; check the network";
  struct Case {
    // The host name is taken from between the known opening and the reason, and the opening goes
    // with it, "ssh: " included. A match may stand inside a longer text, whose other parts stay.
    // With an empty host name there is nothing to name, so the text passes unchanged.
    std::string raw, words;
  } cases[] = {
      {"getaddrinfo nosuch-host.invalid: Name or service not known", kGone},
      {"ssh: Could not resolve hostname nosuch-host.invalid: Name or service not known", kGone},
      {"ssh: Could not resolve hostname nosuch-host.invalid: No address associated with hostname", kGone},
      {"ssh: Could not resolve hostname nosuch-host.invalid: Temporary failure in name resolution", kAgain},
      {"getaddrinfo nosuch-host.invalid: Non-recoverable failure in name resolution", kAgain},
      {"ssh: Could not resolve hostname nosuch-host.invalid: Name or service not known\nlost connection",
       kGone + "\nlost connection"},
      {"first; getaddrinfo nosuch-host.invalid: Name or service not known; last", "first; " + kGone + "; last"},
      // Other failures, and a reason the table does not know, pass unchanged.
      {"ssh: connect to host 10.0.0.1 port 22: Connection refused", "ssh: connect to host 10.0.0.1 port 22: Connection refused"},
      {"getaddrinfo h: Address family for hostname not supported", "getaddrinfo h: Address family for hostname not supported"},
      {"Could not resolve hostname : Name or service not known", "Could not resolve hostname : Name or service not known"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver_words(c.raw), c.words) << c.raw;
}

}  // namespace
}  // namespace halvora
