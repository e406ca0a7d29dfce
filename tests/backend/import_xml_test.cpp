// The XML pull tokenizer and the reference resolver: whole event sequences per input.

#include "import/xml_tokenizer.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarnowick::import::xml;

namespace {

// One line per event: "start a [n=v] [!bad]", "end a", "text |..|", "ref amp", "cdata |..|",
// "comment |..|", "decl |..|", "pi |..|", "doctype |..|", "eof", "error <text>".
std::vector<std::string> events(std::string_view text, std::size_t max_depth = Tokenizer::default_max_depth) {
    Tokenizer tokenizer(text, max_depth);
    std::vector<std::string> out;
    // The bound ends the test if the tokenizer keeps returning events without reaching an end; the
    // "runaway" line then makes the comparison fail. Inputs must stay below 1000 events.
    for (int guard = 0; guard < 1000; ++guard) {
        const Event e = tokenizer.next();
        switch (e.kind) {
            case EventKind::Start: {
                std::string line = fmt::format("start {}", e.name);
                // A malformed attribute is shown by name only, so its value is not checked by
                // these tables.
                for (const auto& a : e.attributes)
                    line += a.malformed ? fmt::format(" !{}", a.name) : fmt::format(" {}={}", a.name, a.value);
                out.push_back(line);
                break;
            }
            case EventKind::End: out.push_back(fmt::format("end {}", e.name)); break;
            case EventKind::Text: out.push_back(fmt::format("text |{}|", e.text)); break;
            case EventKind::Reference: out.push_back(fmt::format("ref {}", e.name)); break;
            case EventKind::CData: out.push_back(fmt::format("cdata |{}|", e.text)); break;
            case EventKind::Comment: out.push_back(fmt::format("comment |{}|", e.text)); break;
            case EventKind::Declaration: out.push_back(fmt::format("decl |{}|", e.text)); break;
            case EventKind::ProcessingInstruction: out.push_back(fmt::format("pi |{}|", e.text)); break;
            case EventKind::Doctype: out.push_back(fmt::format("doctype |{}|", e.text)); break;
            // Eof and Error are the two final events, and an Error carries its text in a field of
            // its own.
            case EventKind::Eof: out.push_back("eof"); return out;
            case EventKind::Error: out.push_back("error " + e.error); return out;
        }
    }
    out.push_back("runaway");
    return out;
}

using Seq = std::vector<std::string>;

// The name becomes part of the generated test's name, so it must be unique in the table and made
// of letters and digits.
struct Case {
    const char* name;
    std::string input;
    Seq expected;
};

class XmlTokenizerCases : public ::testing::TestWithParam<Case> {};

// Comparing the whole sequence also catches extra, missing or reordered events.
TEST_P(XmlTokenizerCases, Events) { EXPECT_EQ(events(GetParam().input), GetParam().expected); }

std::vector<Case> cases() {
    return {
        {"EmptyElementIsStartThenEnd", "<a x='1' y=\"2\"/>", {"start a x=1 y=2", "end a", "eof"}},
        {"TextUntrimmedAndReferencesRaw", "<a> x &amp; y&#x41;</a>",
         {"start a", "text | x |", "ref amp", "text | y|", "ref #x41", "end a", "eof"}},
        {"BareAmpersandIsText", "<a>a & b&c</a>", {"start a", "text |a |", "text |& b|", "text |&c|", "end a", "eof"}},
        {"AttributesStayRaw", "<k name=\"a&amp;b\">", {"start k name=a&amp;b", "error unexpected end of input inside <k> at line 1"}},
        {"RepeatedAndUnquotedAttributesAreMarked", "<k name=\"a\" name=\"b\" u=x flag></k>",
         {"start k name=a !name !u !flag", "end k", "eof"}},
        {"QuotedGreaterThanDoesNotEndTheTag", "<a t=\"x>y\"></a>", {"start a t=x>y", "end a", "eof"}},
        {"MarkupKinds", "\xEF\xBB\xBF<?xml version=\"1.0\"?><?pi data?><!-- c --><a><![CDATA[<raw>&]]></a>",
         {"decl |xml version=\"1.0\"|", "pi |pi data|", "comment | c |", "start a", "cdata |<raw>&|", "end a", "eof"}},
        {"DoctypeSubsetSkippedWhole",
         "<!DOCTYPE d [<!ENTITY e \"a>b\"><!-- ]> ' --><!ENTITY f SYSTEM 'file:///etc/passwd'>]><d>&e;</d>",
         {"doctype | d [<!ENTITY e \"a>b\"><!-- ]> ' --><!ENTITY f SYSTEM 'file:///etc/passwd'>]|", "start d",
          "ref e", "end d", "eof"}},
        {"MismatchedEndTag", "<a>\n<b></a>", {"start a", "text |\n|", "start b", "error end tag </a> does not match <b> at line 2"}},
        {"EndTagWithoutStart", "</a>", {"error end tag </a> without a start tag at line 1"}},
        {"LessThanThenBlank", "<a>< b</a>", {"start a", "error \"<\" not followed by an element name at line 1"}},
        {"UnterminatedComment", "<a><!-- never", {"start a", "error unterminated comment at line 1"}},
        {"UnterminatedCData", "<![CDATA[x", {"error unterminated CDATA section at line 1"}},
        {"UnterminatedDoctype", "<!DOCTYPE x [ <!ENTITY", {"error unterminated document type declaration at line 1"}},
        {"UnterminatedAttribute", "<a x=\"1>", {"error unterminated attribute value in <a> at line 1"}},
        {"UnknownBangMarkup", "<!ELEMENT x>", {"error unknown markup after \"<!\" at line 1"}},
        {"UnclosedAtEnd", "<a><b></b>", {"start a", "start b", "end b", "error unexpected end of input inside <a> at line 1"}},
        {"TextOutsideElements", "x<a/>y", {"text |x|", "start a", "end a", "text |y|", "eof"}},
    };
}

// Names each test after its row instead of its index, so a failure points to the input.
INSTANTIATE_TEST_SUITE_P(Table, XmlTokenizerCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XmlTokenizer, DepthBoundAtTheLimitAndOnePast) {
    const std::string three = "<a><a><a></a></a></a>";
    // Three open elements are allowed at a limit of 3.
    EXPECT_EQ(events(three, 3).back(), "eof");
    // The third start tag is the one that fails, before the end tags are reached.
    EXPECT_EQ(events(three, 2).back(), "error elements nested deeper than 2 at line 1");
}

TEST(XmlTokenizer, AfterTheEndEveryCallRepeatsIt) {
    Tokenizer t("<a></b>");
    EXPECT_EQ(t.next().kind, EventKind::Start);
    // </b> doesn't match the open <a>, which ends the stream. A caller that asks again gets the
    // same error, not the text behind it.
    const Event first = t.next();
    const Event again = t.next();
    EXPECT_EQ(first.kind, EventKind::Error);
    EXPECT_EQ(again.error, first.error);
    Tokenizer empty("");
    // Empty input is a valid, immediately finished document, not an error.
    EXPECT_EQ(empty.next().kind, EventKind::Eof);
    EXPECT_EQ(empty.next().kind, EventKind::Eof);
}

TEST(XmlReferences, OnlyPredefinedAndValidNumericResolve) {
    // One bad reference makes the whole string unresolvable; no partly resolved text is returned.
    // Numeric references must name a real character: 10FFFF is the last one allowed, while 0, the
    // surrogate D800 and a number too large for 32 bits are refused. Only a small x introduces
    // hexadecimal. A bare ampersand fails here although the tokenizer lets it through as text.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
        {"&#104;&#x6F;&#x6f;", "hoo"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#x110000;", std::nullopt},
        {"&#xD800;", std::nullopt},
        {"&#0;", std::nullopt},
        {"&#99999999999;", std::nullopt},
        {"&#x;", std::nullopt},
        {"&#X41;", std::nullopt},
        {"&nbsp;", std::nullopt},
        {"a & b", std::nullopt},
        {"a &amp b", std::nullopt},
        {"plain", "plain"},
    };
    // optional equality tells an empty result from no result.
    for (const auto& [raw, expected] : cases) EXPECT_EQ(resolve_references(raw), expected) << raw;
}

}  // namespace
