/*
 * Checks how documents become trees of nodes and what can then be looked up, printed or replayed
 * from them. The printing, lookup and replay tests send a text through the parser into a tree
 * builder and compare the result with fixed lines or events; the others drive the builder
 * directly, assemble nodes by hand or provoke errors. A tree can be fetched only after its
 * top-level element has closed. Each node gathers its text in one string, so the position of text
 * among the children is lost in all output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/LineWriter.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/XmlLiteParser.h"
#include "xml/XmlRecorder.h"

namespace {

using Lines = std::vector<std::string>;

// Joins the parts passed to write() until writeln() completes the line. Text not followed by a
// writeln() stays in pending and is missing from lines.
class LineCollector : public LineWriter {
public:
    void write(const StringDsc& text) override { pending += std::string(text.pointer, text.length); }
    void writeln(const StringDsc& text) override
    {
        lines.push_back(pending + std::string(text.pointer, text.length));
        pending.clear();
    }

    Lines lines;
    std::string pending;
};

// The document must close its top-level element, or getTree() throws an AssertionError. The
// returned Ptr keeps the tree alive after the builder is gone.
Ptr<XmlTree> build(const char* document)
{
    TreeXmlProcessor builder;
    XmlLiteParser parser(builder);
    parser.parse(StringDsc(document));
    return builder.getTree();
}

std::string str(const StringDsc& s) { return std::string(s.pointer, s.length); }

TEST(XmlTree, PrintsAsIndentedXml)
{
    Ptr<XmlTree> tree = build("<r><a>1</a><b/></r>");
    LineCollector out;
    tree->getRoot()->printXmlSubtree(out, 0);
    // Each level indents by two blanks, and an empty node is printed with both tags, not as
    // "<b/>".
    EXPECT_EQ(out.lines, Lines({"<r>", "  <a>1</a>", "  <b></b>", "</r>"}));

    // Data is escaped and, for a node with children, printed on its start line.
    tree = build("<r>x&amp;y<a><c>&lt;&#xE9;</c></a>z</r>");
    LineCollector out2;
    tree->getRoot()->printXmlSubtree(out2, 1);
    // Depth 1 puts the root at two blanks and its child at four. The texts "x&y" and "z" around
    // the child come out joined as "x&amp;yz".
    EXPECT_EQ(out2.lines, Lines({"  <r>x&amp;yz", "    <a>", "      <c>&lt;&#xE9;</c>", "    </a>", "  </r>"}));

    // A negative depth leaves out the node itself.
    LineCollector out3;
    // The root's text goes along with its tags, and its children start at depth 0.
    tree->getRoot()->printXmlSubtree(out3, -1);
    EXPECT_EQ(out3.lines, Lines({"<a>", "  <c>&lt;&#xE9;</c>", "</a>"}));
}

TEST(XmlTree, PrintsAsPaths)
{
    Ptr<XmlTree> tree = build("<r><a>1</a><b/></r>");
    LineCollector out;
    tree->getRoot()->printDomSubtree(out, "");
    // The name of the starting node is not part of the paths; only the prefix given by the caller
    // stands in front.
    EXPECT_EQ(out.lines, Lines({"a=\"1\"", "b=\"\""}));

    // Nodes with children print only when they hold data; data is not escaped.
    tree = build("<r><s><t>a&quot;b</t><u/></s><v>d<w>e</w></v></r>");
    LineCollector out2;
    tree->getRoot()->printDomSubtree(out2, "p");
    // s has children but no text and gets no line of its own, while v holds "d" and gets one
    // before its child w.
    EXPECT_EQ(out2.lines, Lines({"p.s.t=\"a\"b\"", "p.s.u=\"\"", "p.v=\"d\"", "p.v.w=\"e\""}));
}

// At each level the lookup takes the first child whose name matches, ignoring case, so "a.b" finds
// "first" in the first a.
TEST(XmlTree, PathLookup)
{
    Ptr<XmlTree> tree = build("<r><x/><a><b>first</b><b>second</b></a><a><b>other</b></a><A2/></r>");
    XmlNode* root = tree->getRoot();
    XmlNode* b = root->findPath("a.b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(str(b->getData()), "first");
    EXPECT_EQ(root->findPath(""), root);
    EXPECT_EQ(root->findPath("A.B"), b);
    // One dot at the end is ignored, but an empty name at the start or in the middle of a path
    // finds nothing.
    EXPECT_EQ(root->findPath("a.b."), b);
    EXPECT_EQ(root->findPath("a..b"), nullptr);
    EXPECT_EQ(root->findPath(".a"), nullptr);
    EXPECT_EQ(root->findPath("a.c"), nullptr);
    EXPECT_EQ(root->findPath("r"), nullptr);  // paths are relative
    EXPECT_EQ(root->findPath("a2"), root->findChild("A2", nullptr));
    EXPECT_EQ(str(root->findPathData("a.b")), "first");
    // A missing path gives empty data rather than an error, so the result can't be told from that
    // of an existing empty node such as x.
    EXPECT_EQ(str(root->findPathData("nowhere.at.all")), "");
    // The second argument is the child after which the search goes on; null starts at the first
    // child.
    EXPECT_EQ(root->findChild("a", nullptr)->findChild("b", b), b->nextSame());

    // Siblings of the same name, in order.
    EXPECT_EQ(str(b->nextSame()->getData()), "second");
    EXPECT_EQ(b->nextSame()->nextSame(), nullptr);
    XmlNode* a = root->findChild("a", nullptr);
    EXPECT_EQ(str(a->nextSame()->findPathData("b")), "other");
    EXPECT_EQ(root->nextSame(), nullptr);

    std::vector<std::string> names;
    for (XmlNode* child = root->nextChild(nullptr); child; child = root->nextChild(child))
        names.push_back(str(child->getName()));
    EXPECT_EQ(names, std::vector<std::string>({"x", "a", "a", "A2"}));
}

TEST(XmlTree, ReplaysAsEvents)
{
    Ptr<XmlTree> tree = build("<r>t1<a>1</a>t2<b/></r>");
    XmlRecorder recorder;
    tree->getRoot()->processXmlSubtree(recorder);
    // The replay passes null instead of an attribute list, sends the joined text "t1t2" after the
    // children, and sends no data event for the empty b.
    EXPECT_EQ(recorder.events, std::vector<std::string>({"B:r(null)", "B:a(null)", "D:1", "E:a", "B:b(null)",
                                                         "E:b", "D:t1t2", "E:r"}));
}

// The nodes are handed over to the tree and never deleted here. Adopting c a second time has to
// take it out of a's list as well as change its parent, or it would be reachable from two places.
TEST(XmlTree, AdoptMovesANode)
{
    XmlNode* root = new XmlNode("r");
    Ptr<XmlTree> tree = new XmlTree(root);
    XmlNode* a = new XmlNode("a");
    XmlNode* b = new XmlNode("b");
    XmlNode* c = new XmlNode("c");
    root->adopt(a);
    root->adopt(b);
    a->adopt(c);
    EXPECT_EQ(c->getParent(), a);
    b->adopt(c);
    EXPECT_EQ(c->getParent(), b);
    EXPECT_EQ(a->nextChild(nullptr), nullptr);
    EXPECT_EQ(b->nextChild(nullptr), c);
    EXPECT_EQ(root->findPath("b.c"), c);
}

TEST(TreeXmlProcessor, States)
{
    TreeXmlProcessor builder;
    EXPECT_FALSE(builder.isDone());
    EXPECT_THROW(builder.getTree(), AssertionError);
    // With no element open, neither an end tag nor text is an error; the check for empty data
    // further down shows that "ignored" didn't slip into r.
    builder.endElement("x");  // nothing open: ignored
    builder.handleData("ignored");
    builder.beginElement("r", nullptr);
    EXPECT_FALSE(builder.isDone());
    EXPECT_THROW(builder.getTree(), AssertionError);
    // Closes "r", because end tags are matched without regard to case.
    builder.endElement("R");
    ASSERT_TRUE(builder.isDone());
    Ptr<XmlTree> first = builder.getTree();
    EXPECT_EQ(str(first->getRoot()->getData()), "");

    // A second top-level element starts a new tree; the first stays intact.
    const char* attributes[] = {"k", "v", nullptr};
    builder.beginElement("s", attributes);
    builder.handleData("d");
    builder.endElement("s");
    // The builder now hands out the new tree, and first still holds the old one, so both can be
    // examined side by side.
    Ptr<XmlTree> second = builder.getTree();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(str(first->getRoot()->getName()), "r");
    EXPECT_EQ(str(second->getRoot()->getName()), "s");
    EXPECT_EQ(str(second->getRoot()->getData()), "d");
}

// An end tag must match the innermost open element, and a blank before ">" counts as part of its
// name. The builder's exception passes through the parser to the caller unchanged, with its own
// type and status.
TEST(TreeXmlProcessor, MismatchedEndTag)
{
    struct Case {
        const char* document;
        const char* message;
    } cases[] = {
        {"<a></a >", "mismatched XML tag: expected \"a\" but is \"a \""},
        {"<a><b></a></b>", "mismatched XML tag: expected \"b\" but is \"a\""},
    };
    for (const Case& c : cases) {
        TreeXmlProcessor builder;
        XmlLiteParser parser(builder);
        try {
            parser.parse(c.document);
            FAIL() << c.document;
        } catch (const InvalidObjectException& e) {
            EXPECT_STREQ(e.getMessage().pointer, c.message);
            EXPECT_EQ(e.getStatus(), StatusBinInvalidObject);
        }
    }
    TreeXmlProcessor builder;
    XmlLiteParser parser(builder);
    parser.parse("<a></A>");
    EXPECT_TRUE(builder.isDone());
}

}  // namespace
