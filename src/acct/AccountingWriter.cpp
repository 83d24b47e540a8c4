/*
 * Holds what the accounting outputs share: the delayed flush, the text for dropped records and the
 * column layout of CSV files. For a layout, combineFields first merges the fields of the record
 * types into one column list, makeSquare then lays each type's fields over that list, and
 * writeFields prints the list as the header line. A delayed flush has at most one marked task
 * waiting; its flag is guarded by the writer's lock, which the callers hold.
 */
#include "acct/AccountingWriter.h"

#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "runtime/ov.h"
#include "util/HashMap.h"
#include "util/Timer.h"

Ptr<VevAuditLogWriter> gVevAuditLog;

class DelayedFlush::Task : public TimerTask {
public:
    Task(Object& owner, DelayedFlush& target) : _owner(&owner), _target(target) {}
    void run() override { _target.flushDue(); }

private:
    // Keeps the writer alive while the task waits; _target is a plain reference into that same
    // object and would dangle without it.
    Ptr<Object> _owner;
    DelayedFlush& _target;
};

void DelayedFlush::flushSoonL(Object& owner, int32_t delayMillis)
{
    if (_flushPending)
        return;
    Ptr<Timer> timer = gTimer;
    if (!timer)
        return;
    // A cancelled timer drops the task; the flag then stays set, and the
    // buffer goes out with the ticker's flush or the close.
    timer->schedule(Ptr<TimerTask>(new Task(owner, *this)), delayMillis);
    _flushPending = true;
}

String droppedText(int64_t count, const StringDsc& output, const char* why)
{
    String text;
    Format(text, "Dropped %lld record%s for ", static_cast<long long>(count), count == 1 ? "" : "s");
    text.append(output).append(why);
    return text;
}

void AccountingWriter::startNewFile()
{
    throw ConfigurationException(SSTR("Starting new file not applicable to this accounting output"));
}

Ptr<LinkedList> CsvAccountingWriter::combineFields(Ptr<StringMap const> recordFields)
{
    Ptr<LinkedList> columns(new LinkedList());
    if (!recordFields)
        return columns;
    Ptr<LinkedList> types(new LinkedList());
    for (Ptr<Iterator<String>> it = recordFields->keys(); it->hasNext();)
        types->addLast(StringObject::New(it->next()));
    // Makes the column order independent of the order in which the map yields its keys.
    types->sort(Ptr<Comparator const>(new StringObject::Comparator()));

    Ptr<HashSet> taken(new HashSet());
    for (Ptr<ListIterator> t = types->iterator(); t->hasNext();) {
        Ptr<StringObject> type(t->next());
        Ptr<LinkedList> fields(recordFields->get(type->getString()));
        if (!fields)
            continue;
        for (Ptr<ListIterator> f = fields->iterator(); f->hasNext();) {
            Ptr<Object> name = f->next();
            // With type b holding x, y and type d holding y, z the columns become x, y, z: y comes
            // from b and is skipped at d.
            if (taken->contains(name))
                continue;
            taken->add(name);
            columns->addLast(name);
        }
    }
    return columns;
}

Ptr<StringMap> CsvAccountingWriter::makeSquare(Ptr<StringMap const> recordFields, Ptr<LinkedList> columns)
{
    Ptr<StringMap> layout(new StringMap());
    if (!recordFields)
        return layout;
    for (Ptr<Iterator<String>> it = recordFields->keys(); it->hasNext();) {
        String type = it->next();
        Ptr<HashSet> has(new HashSet());
        if (Ptr<LinkedList> fields = Ptr<LinkedList>(recordFields->get(type))) {
            for (Ptr<ListIterator> f = fields->iterator(); f->hasNext();)
                has->add(f->next());
        }
        Ptr<LinkedList> row(new LinkedList());
        for (Ptr<ListIterator> c = columns->iterator(); c->hasNext();) {
            Ptr<Object> name = c->next();
            // In that example the row of d is an empty name, y, z, so its values stay under the
            // right header names.
            row->addLast(has->contains(name) ? name : Ptr<Object>(new StringObject(StringDsc())));
        }
        layout->put(type, row);
    }
    return layout;
}

void CsvAccountingWriter::writeFields(OutputStream& out, Ptr<LinkedList> columns)
{
    String line(SSTR("type"));
    for (Ptr<ListIterator> c = columns->iterator(); c->hasNext();) {
        Ptr<StringObject> name(c->next());
        line.append(',').append(name->getString());
    }
    line.append("\r\n");
    out.write(line);
}
