/*
 * Implements a red-black tree over items that carry their own links and colour, so linking
 * allocates nothing. A caller first searches for an empty place; Link hangs the item there and
 * InsertFixup restores the colour rules, as DeleteFixup does after Unlink. Both fixups use the two
 * rotations, which change the shape but not the order. The tree's own _nil item stands for a
 * missing child and for the root's parent.
 */
#include "util/RBTree.h"

#include <initializer_list>

#include "lang/Exception.h"

namespace {

const int32_t kRed = 1;
const int32_t kBlack = 0;

inline bool isRed(const Item* item) { return (item->_linkTag & 0xFF) == kRed; }
inline void setColour(Item* item, int32_t colour) { item->_linkTag = colour; }

}  // namespace

#define RBTREE_STATE "this=0x%P, _root=0x%P, _nil=0x%P, _count=0x%X"
#define RBTREE_VALUES                                                                     \
    static_cast<const void*>(this), static_cast<const void*>(_root),                      \
        static_cast<const void*>(_nil), _count

RBTree::RBTree(bool freeItems) : _nilItem(), _freeItems(freeItems), _count(0), _nil(&_nilItem), _root(&_nilItem)
{
    // _nil must stay black: the fixups read the colour of missing children and count on black.
    setColour(_nil, kBlack);
    _nil->_linkUp = _nil;
    _nil->_linkPrev = _nil;
    _nil->_linkNext = _nil;
}

RBTree::~RBTree()
{
    Drop();
}

void RBTree::Link(Item* item, SearchIterator& it)
{
    Item** ptrInTree = it.ptrInTree;
    Item* parent = it.parent;
    OV_ASSERT_MSG(*ptrInTree == _nil, RBTREE_STATE ", *ptrInTree=0x%08X", RBTREE_VALUES,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(*ptrInTree)));
    it.parent = nullptr;
    it.ptrInTree = nullptr;
    setColour(item, kRed);
    item->_linkUp = parent;
    item->_linkPrev = _nil;
    item->_linkNext = _nil;
    *ptrInTree = item;
    InsertFixup(item);
    _count++;
}

// z is red, and apart from the root's colour only a red parent above it can break the rules.
// Linking 1, 2, 3 in order puts red 3 below red 2 with a black _nil as uncle: 2 turns black, 1
// red, and a left turn at 1 makes 2 the root. Linking 4 then finds uncle 1 red, so 1 and 3 turn
// black and the root is blackened again at the end.
void RBTree::InsertFixup(Item* z)
{
    while (z != _root && isRed(z->_linkUp)) {
        Item* p = z->_linkUp;
        Item* g = p->_linkUp;
        if (p == g->_linkPrev) {
            Item* u = g->_linkNext;
            if (isRed(u)) {
                setColour(p, kBlack);
                setColour(u, kBlack);
                setColour(g, kRed);
                z = g;
            } else {
                // An inner grandchild is first turned to the outside; otherwise the turn at g
                // would only move the red pair to the other side.
                if (z == p->_linkNext) {
                    z = p;
                    RotateLeft(z);
                }
                setColour(z->_linkUp, kBlack);
                setColour(g, kRed);
                RotateRight(g);
            }
        } else {
            Item* u = g->_linkPrev;
            if (isRed(u)) {
                setColour(p, kBlack);
                setColour(u, kBlack);
                setColour(g, kRed);
                z = g;
            } else {
                if (z == p->_linkPrev) {
                    z = p;
                    RotateRight(z);
                }
                setColour(z->_linkUp, kBlack);
                setColour(g, kRed);
                RotateLeft(g);
            }
        }
    }
    setColour(_root, kBlack);
}

void RBTree::RotateLeft(Item* x)
{
    Item* y = x->_linkNext;
    OV_ASSERT_MSG(y, RBTREE_STATE ", , x=0x%P", RBTREE_VALUES, static_cast<const void*>(x));
    x->_linkNext = y->_linkPrev;
    // _nil is left out because Unlink may have stored a parent in its up link.
    if (y->_linkPrev != _nil)
        y->_linkPrev->_linkUp = x;
    y->_linkUp = x->_linkUp;
    if (x->_linkUp == _nil)
        _root = y;
    else if (x == x->_linkUp->_linkPrev)
        x->_linkUp->_linkPrev = y;
    else
        x->_linkUp->_linkNext = y;
    y->_linkPrev = x;
    x->_linkUp = y;
}

void RBTree::RotateRight(Item* y)
{
    Item* x = y->_linkPrev;
    OV_ASSERT_MSG(x, RBTREE_STATE ", , y=0x%P", RBTREE_VALUES, static_cast<const void*>(y));
    y->_linkPrev = x->_linkNext;
    if (x->_linkNext != _nil)
        x->_linkNext->_linkUp = y;
    x->_linkUp = y->_linkUp;
    if (y->_linkUp == _nil)
        _root = x;
    else if (y == y->_linkUp->_linkNext)
        y->_linkUp->_linkNext = x;
    else
        y->_linkUp->_linkPrev = x;
    x->_linkNext = y;
    y->_linkUp = x;
}

void RBTree::Unlink(Item* z)
{
    // An item with two children is replaced by its successor y, which has no previous child and so
    // can be taken out with at most one child, x.
    Item* y = (z->_linkPrev == _nil || z->_linkNext == _nil) ? z : Minimum(z->_linkNext);
    Item* x = y->_linkPrev != _nil ? y->_linkPrev : y->_linkNext;
    bool removedBlack = !isRed(y);

    // x takes y's place.
    Item* yParent = y->_linkUp;
    // Written even when x is _nil, since DeleteFixup climbs from x through this link.
    x->_linkUp = yParent;
    if (yParent == _nil)
        _root = x;
    else if (y == yParent->_linkPrev)
        yParent->_linkPrev = x;
    else
        yParent->_linkNext = x;

    if (y != z) {
        // y takes z's place entirely, so that no item changes identity.
        Item* zParent = z->_linkUp;
        y->_linkUp = zParent;
        if (zParent == _nil)
            _root = y;
        else if (z == zParent->_linkPrev)
            zParent->_linkPrev = y;
        else
            zParent->_linkNext = y;
        y->_linkPrev = z->_linkPrev;
        y->_linkNext = z->_linkNext;
        if (y->_linkPrev != _nil)
            y->_linkPrev->_linkUp = y;
        if (y->_linkNext != _nil)
            y->_linkNext->_linkUp = y;
        // y also takes z's colour, so the colour that goes missing is the one y had before, noted
        // in removedBlack.
        setColour(y, z->_linkTag & 0xFF);
        // When x's parent was z, it is y now.
        if (x->_linkUp == z)
            x->_linkUp = y;
    }
    if (removedBlack)
        DeleteFixup(x);
    _count--;
}

// Paths through x are one black short. The loop ends at a red x, which the last line blackens to
// make up for it, or at the root, where all paths are equally short.
void RBTree::DeleteFixup(Item* x)
{
    while (x != _root && !isRed(x)) {
        Item* p = x->_linkUp;
        if (x == p->_linkPrev) {
            Item* w = p->_linkNext;
            // A red sibling is turned above p, so that w becomes a black item and the cases below
            // apply.
            if (isRed(w)) {
                setColour(w, kBlack);
                setColour(p, kRed);
                RotateLeft(p);
                w = p->_linkNext;
            }
            if (!isRed(w->_linkPrev) && !isRed(w->_linkNext)) {
                // Both sides of p are now one black short, so the gap moves up to p.
                setColour(w, kRed);
                x = p;
            } else {
                // The last turn needs a red outer child of w that can be made black; a red inner
                // one is turned outward first.
                if (!isRed(w->_linkNext)) {
                    setColour(w->_linkPrev, kBlack);
                    setColour(w, kRed);
                    RotateRight(w);
                    w = p->_linkNext;
                }
                setColour(w, p->_linkTag & 0xFF);
                setColour(p, kBlack);
                setColour(w->_linkNext, kBlack);
                RotateLeft(p);
                x = _root;
            }
        } else {
            Item* w = p->_linkPrev;
            if (isRed(w)) {
                setColour(w, kBlack);
                setColour(p, kRed);
                RotateRight(p);
                w = p->_linkPrev;
            }
            if (!isRed(w->_linkNext) && !isRed(w->_linkPrev)) {
                setColour(w, kRed);
                x = p;
            } else {
                if (!isRed(w->_linkPrev)) {
                    setColour(w->_linkNext, kBlack);
                    setColour(w, kRed);
                    RotateLeft(w);
                    w = p->_linkPrev;
                }
                setColour(w, p->_linkTag & 0xFF);
                setColour(p, kBlack);
                setColour(w->_linkPrev, kBlack);
                RotateRight(p);
                x = _root;
            }
        }
    }
    setColour(x, kBlack);
}

// Without a next subtree, the successor is the first ancestor reached from its previous side; from
// the last item the climb ends at _nil.
Item* RBTree::Successor(const Item* item) const noexcept
{
    if (item->_linkNext != _nil)
        return Minimum(item->_linkNext);
    Item* p = item->_linkUp;
    while (p != _nil && item == p->_linkNext) {
        item = p;
        p = p->_linkUp;
    }
    return p;
}

Item* RBTree::Predecessor(const Item* item) const noexcept
{
    if (item->_linkPrev != _nil)
        return Maximum(item->_linkPrev);
    Item* p = item->_linkUp;
    while (p != _nil && item == p->_linkPrev) {
        item = p;
        p = p->_linkUp;
    }
    return p;
}

// Compares addresses along the whole walk, so item need not be linked anywhere and its own links
// are not needed to find it.
bool RBTree::IsItemInTree(const Item* item) const
{
    for (Item* i = Minimum(_root); i != _nil; i = Successor(i)) {
        if (i == item)
            return true;
    }
    return false;
}

void RBTree::DropSubTree(Item* item)
{
    OV_ASSERT_MSG(_freeItems, RBTREE_STATE ", _freeItems=%d", RBTREE_VALUES, static_cast<int>(_freeItems));
    if (item == _nil)
        return;
    // Children go first because their links are read from the item.
    DropSubTree(item->_linkPrev);
    DropSubTree(item->_linkNext);
    delete item;
}

void RBTree::Drop()
{
    if (_freeItems)
        DropSubTree(_root);
    _count = 0;
    _root = _nil;
}

// A root b with only a previous child a gives ((-,a,-),b,-).
String RBTree::dbgDump(DumpFunction fn, const void* context, const Item* item) const
{
    String text;
    if (item == _nil) {
        text.append("-");
        return text;
    }
    text.append("(");
    text.append(dbgDump(fn, context, item->_linkPrev));
    text.append(",");
    text.append(fn(context, item));
    text.append(",");
    text.append(dbgDump(fn, context, item->_linkNext));
    text.append(")");
    return text;
}

// Returns the number of black items on a path down, _nil included: a black root with two red
// leaves gives 2. The walk goes on after a broken rule, so that count still covers the whole
// subtree.
int RBTree::CheckSubTree(const Item* item, uint32_t& count, bool& ok) const
{
    if (item == _nil)
        return 1;
    count++;
    for (const Item* child : {item->_linkPrev, item->_linkNext}) {
        if (child != _nil && child->_linkUp != item)
            ok = false;
        if (isRed(item) && isRed(child))
            ok = false;
    }
    int left = CheckSubTree(item->_linkPrev, count, ok);
    int right = CheckSubTree(item->_linkNext, count, ok);
    if (left != right)
        ok = false;
    return left + (isRed(item) ? 0 : 1);
}

bool RBTree::CheckRules() const
{
    bool ok = !isRed(_root) && !isRed(_nil) && (_root == _nil || _root->_linkUp == _nil);
    uint32_t count = 0;
    CheckSubTree(_root, count, ok);
    return ok && count == _count;
}
