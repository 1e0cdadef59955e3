/*
 * Checks that a DocumentDigest built from a parsed TinyXML document names, through
 * firstDifference, the first kind of difference from another document's digest: the declaration,
 * the values or the markup, or none. differenceOf parses both strings and compares their digests.
 * The table test runs every case in both directions, so the answer may not depend on which
 * document comes first. Its cases expect that layout alone counts for nothing, and that a
 * declaration difference is named before a value difference, and a value difference before a
 * markup difference.
 */
#include "DocumentDigest.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <optional>
#include <string>

using namespace quillmark;

namespace {

using Difference = DocumentDigest::Difference;

// The declaration each document gets unless a case passes its own; passing "" leaves the document
// with none.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A configuration document: the declaration, a comment, and a setting whose value is `value`,
// with `rest` after it in the same section.
std::string document(const std::string& value, const std::string& rest = "",
                     const std::string& declaration = kDeclaration) {
    // One setting with two attributes, a key, a value and a description gives each case a single
    // spot to edit; `rest` becomes a sibling after the prop inside GeneralProperties, not a child
    // of it.
    return declaration +
           "<!-- c --><quillmark_agentd_config><GeneralProperties><prop a=\"1\" b=\"2\">"
           "<key>K</key><value>" +
           value + "</value><description>d</description></prop>" + rest +
           "</GeneralProperties></quillmark_agentd_config>";
}

// EXPECT rather than ASSERT, so a document that fails to parse is reported with its text and the
// comparison still runs.
std::optional<Difference> differenceOf(const std::string& first, const std::string& second) {
    TiXmlDocument one;
    one.Parse(first.c_str());
    EXPECT_FALSE(one.Error()) << first;
    TiXmlDocument other;
    other.Parse(second.c_str());
    EXPECT_FALSE(other.Error()) << second;
    // An empty optional means the two digests match in every kind.
    return DocumentDigest(one).firstDifference(DocumentDigest(other));
}

}  // namespace

// Every kind of node, every field of one, and where it stands count, in the digest they belong to;
// a declaration is named before a value, and a value before the markup.
TEST(DocumentDigest, NamesWhatDiffers) {
    const std::string base = document("v");
    // One row of the table: a name for SCOPED_TRACE, the document to compare and the difference
    // expected from both directions.
    struct Case {
        const char* name;
        std::string other;
        std::optional<Difference> difference;
        std::string one = "";  // compared with `other` instead of the base, where not empty
    };
    // Each replace takes its offset from base, which is valid because document("v") is byte for
    // byte the same string; for example "<key>K" is 6 bytes, and it is swapped for "<key>L" of the
    // same length.
    const Case cases[] = {
        {"the same tree", base, std::nullopt},
        {"the same tree in another layout",
         kDeclaration + "\n<!-- c -->\n<quillmark_agentd_config>\n<GeneralProperties>"
                        "<prop a='1' b='2'><key>K</key>\n<value>v</value> "
                        "<description>d</description></prop></GeneralProperties>\n"
                        "</quillmark_agentd_config>",
         std::nullopt},
        {"version", document("v", "", "<?xml version=\"1.1\" encoding=\"UTF-8\"?>"),
         Difference::kDeclaration},
        {"encoding", document("v", "", "<?xml version=\"1.0\"?>"), Difference::kDeclaration},
        {"standalone",
         document("v", "", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"),
         Difference::kDeclaration},
        {"no declaration", document("v", "", ""), Difference::kDeclaration},
        {"a declaration and a value", document("w", "", ""), Difference::kDeclaration},
        {"a value's bytes", document("w"), Difference::kValues},
        {"a value in CDATA", document("<![CDATA[v]]>"), Difference::kValues},
        {"a value without a text", document(""), Difference::kValues},
        {"a value and the markup", document("w", "<!--x-->"), Difference::kValues},
        {"a key", document("v").replace(base.find("<key>K"), 6, "<key>L"), Difference::kMarkup},
        {"an attribute's value", document("v").replace(base.find("b=\"2\""), 5, "b=\"3\""),
         Difference::kMarkup},
        {"an attribute's name", document("v").replace(base.find("b=\"2\""), 5, "c=\"2\""),
         Difference::kMarkup},
        {"the attributes' order",
         document("v").replace(base.find("a=\"1\" b=\"2\""), 11, "b=\"2\" a=\"1\""),
         Difference::kMarkup},
        {"where an attribute's name ends",
         document("v").replace(base.find("a=\"1\" b=\"2\""), 11, "a=\"1\" b2=\"\""),
         Difference::kMarkup},
        {"a comment", document("v").replace(base.find("<!-- c -->"), 10, "<!-- d -->"),
         Difference::kMarkup},
        {"a comment made an unknown node",
         document("v").replace(base.find("<!-- c -->"), 10, "<!DOCTYPE c >"), Difference::kMarkup},
        {"a text in CDATA",
         document("v").replace(base.find("<description>d"), 14, "<description><![CDATA[d]]>"),
         Difference::kMarkup},
        {"a node more", document("v", "<!--x-->"), Difference::kMarkup},
        // The same nodes in the same order, at other levels.
        {"a node one level down", document("v").replace(base.find("</prop>"), 7, "<!--x--></prop>"),
         Difference::kMarkup, document("v", "<!--x-->")},
        {"a declaration after the root", base + "<?xml version=\"1.0\"?>", Difference::kMarkup},
        {"a text more after the value", document("v<!--x-->w"), Difference::kMarkup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only "a node one level down" sets `one`, so that both documents hold the same comment in
        // the same order, inside prop in one and after it in the other.
        const std::string& one = c.one.empty() ? base : c.one;
        EXPECT_EQ(c.difference, differenceOf(one, c.other));
        // The reverse comparison makes the result symmetric: a missing declaration or a missing
        // node is a difference either way round.
        EXPECT_EQ(c.difference, differenceOf(c.other, one));
    }
}
