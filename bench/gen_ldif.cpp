// gen-ldif: writes a realistic LDIF directory of exactly N entries to standard output.
// Usage: gen-ldif N SEED
//
// The directory is one organisation with organizational units, people and groups. Every
// attribute of person j is a pure function of (SEED, j), so a group can name its members'
// DNs without keeping the people in memory, and the same N and SEED give the same bytes.
// Parents always come before their children and every DN is unique (people are named by a
// uid that ends in their number, groups by a cn that ends in theirs). Surnames are drawn with
// a strong skew, so equality and phonetic keys get long ID lists; one group in a hundred has
// thousands of members. Non-ASCII names and small binary photos are written in base64, long
// values are folded at 76 columns.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/std_descriptors.h"

// Builds the whole directory in one forward pass, appending entries as text to a single buffer
// that goes to standard output once it reaches a size limit. The entry count N is first split into
// fixed units, people and groups, and they are written in that order, so every DN a group mentions
// already has its entry. Random choices come from small generators started from the seed, a stream
// number and an index, so entries share no generator state. A group rebuilds each member with the
// same function that the member's own entry used, which keeps the two DNs equal.
static const char SUFFIX[] = "o=Ardent Logistics";
static const char ORG_NAME[] = "Ardent Logistics";
static const char MAIL_DOMAIN[] = "ardent-logistics.example";

static const int FOLD_COLUMN = 76;            // a value byte past this column starts a continuation line
static const size_t OUTPUT_FLUSH = 1 << 20;   // bytes buffered before a write to standard output
static const uint64_t MAX_ENTRIES = 2000000000ULL;

static const unsigned GROUPS_PER_PEOPLE = 50; // one group for every 50 remaining entries
// Applied only when more than this many entries remain, so at least one person is left: 3
// remaining entries give 2 groups and 1 person, 2 remaining entries give 2 people and no group.
static const unsigned MIN_GROUPS = 2;
static const unsigned BIG_GROUP_EVERY = 100;  // group 0, 100, 200... has thousands of members
static const unsigned BIG_GROUP_MIN = 2000;
// The spreads are exclusive bounds for rng_below, so big groups draw 2000 to 5000 members and
// small ones 3 to 62, before the cap at the number of people.
static const unsigned BIG_GROUP_SPREAD = 3001;
static const unsigned SMALL_GROUP_MIN = 3;
static const unsigned SMALL_GROUP_SPREAD = 60;

static const unsigned ACCENTED_PERCENT = 3;   // names taken from the non-ASCII lists
static const unsigned LONG_DESCRIPTION_PERCENT = 6;
static const unsigned SECOND_PHONE_PERCENT = 20;
static const unsigned PHOTO_EVERY = 200;      // person 3, 203, 403... carries a small photo
static const unsigned PHOTO_OFFSET = 3;
// Must stay at 4 or more, because write_person overwrites the first four bytes with a marker
// whatever the size.
static const unsigned PHOTO_MIN_BYTES = 48;
static const unsigned PHOTO_SPREAD = 160;

typedef struct {
    const char *text;   // as written in the directory (UTF-8)
    const char *ascii;  // the same name in plain letters, for uid and mail
} Name;

typedef struct {
    const char *name;
    unsigned weight;    // relative share of the people
    // phone_number appends digits directly to this and picks their layout from its first two
    // characters, so a "+1" prefix has to end with its own separator.
    const char *phone_prefix;
    const char *site;
} Department;

typedef struct {
    uint64_t state;
} Rng;

typedef struct {
    // given and surname point into static tables that last for the whole run, so a Person can be
    // copied or reused freely and nothing in it needs freeing.
    const Name *given;
    const Name *surname;
    unsigned department;
    char uid[96];
} Person;

typedef struct {
    // Text not yet handed to stdio. It can start or end in the middle of an entry, since
    // write_group flushes between members.
    std::string buf;
} Output;

static const char *const GIVEN_ASCII[] = {
    "Marie", "Jean", "Pierre", "Michel", "Anne", "Sophie", "Nicolas", "Julien", "Camille",
    "Thomas", "Laura", "David", "Sarah", "Paul", "Claire", "Antoine", "Emma", "Lucas", "Julie",
    "Hugo", "Alice", "Louis", "Chloe", "Nathalie", "Olivier", "Isabelle", "Philippe", "Sandrine",
    "Christophe", "Valerie", "Laurent", "Celine", "Stephane", "Aurelie", "Sebastien", "Caroline",
    "Vincent", "Emilie", "Alexandre", "Martine", "John", "Mary", "James", "Patricia", "Robert",
    "Jennifer", "Michael", "Linda", "William", "Elizabeth", "Richard", "Barbara", "Joseph",
    "Susan", "Charles", "Jessica", "Daniel", "Karen", "Matthew", "Nancy", "Mark", "Lisa",
    "Steven", "Margaret", "Andrew", "Betty", "Kevin", "Sandra", "Brian", "Ashley", "George",
    "Emily", "Edward", "Donna", "Ronald", "Michelle", "Timothy", "Carol", "Jason", "Amanda",
    "Jeffrey", "Melissa", "Ryan", "Deborah", "Gary", "Stephanie", "Jacob", "Rebecca", "Eric",
    "Hans", "Ursula", "Klaus", "Petra", "Jurgen", "Monika", "Giovanni", "Francesca",
    "Marco", "Giulia", "Luca", "Chiara", "Carlos", "Lucia", "Javier", "Carmen", "Miguel",
    "Elena", "Pedro", "Ana", "Jan", "Eva", "Piotr", "Katarzyna", "Lars", "Ingrid", "Sven",
    "Astrid", "Yuki", "Hiroshi", "Wei", "Mei", "Raj", "Priya", "Ahmed", "Fatima", "Omar", "Leila",
};

static const char *const SURNAME_ASCII[] = {
    // Common names first: the skewed draw favours the start of the list.
    "Martin", "Smith", "Bernard", "Dubois", "Johnson", "Thomas", "Robert", "Williams",
    "Richard", "Petit", "Brown", "Durand", "Leroy", "Jones", "Moreau", "Simon", "Miller",
    "Laurent", "Lefebvre", "Davis", "Michel", "Garcia", "Wilson", "Roux", "Fournier", "Taylor",
    "Morel", "Girard", "Anderson", "Andre", "Mercier", "Moore", "Dupont", "Lambert", "Jackson",
    "Bonnet", "Francois", "White", "Martinez", "Legrand", "Harris", "Garnier", "Faure", "Clark",
    "Rousseau", "Blanc", "Lewis", "Guerin", "Muller", "Robinson", "Henry", "Roussel", "Walker",
    "Nicolas", "Perrin", "Young", "Morin", "Mathieu", "Allen", "Clement", "Gauthier", "King",
    // Spellings that sound alike, for the phonetic keys.
    "Martins", "Marten", "Smyth", "Smithe", "Dupond", "Dupon", "Thompson", "Thomson", "Tomson",
    "Meyer", "Meier", "Mayer", "Maier", "Schmidt", "Schmitt", "Schmid", "Fischer", "Fisher",
    "Peterson", "Petersen", "Pedersen", "Johnsen", "Jonson", "Philips", "Phillips", "Filips",
    "Reid", "Reed", "Read", "Gray", "Grey", "Stuart", "Stewart", "Cohen", "Cohn", "Kohn",
    "Lefevre", "Lefebre", "Fevre", "Rousset", "Roussot", "Baker", "Becker", "Bakker",
    // A long tail.
    "Dumont", "Fontaine", "Chevalier", "Robin", "Masson", "Sanchez", "Gerard", "Nguyen",
    "Boyer", "Denis", "Lemaire", "Duval", "Joly", "Gautier", "Roger", "Roche", "Roy", "Noel",
    "Lucas", "Meunier", "Jean", "Perez", "Marchand", "Dufour", "Blanchard", "Marie",
    "Barbier", "Brun", "Dumas", "Brunet", "Leroux", "Colin", "Fernandez", "Pierre",
    "Renard", "Arnaud", "Rolland", "Caron", "Aubert", "Giraud", "Leclerc", "Vidal", "Bourgeois",
    "Renaud", "Lemoine", "Picard", "Gaillard", "Philippe", "Leclercq", "Lacroix", "Fabre",
    "Dupuis", "Olivier", "Rodriguez", "Da Silva", "Hubert", "Louis", "Charles", "Guillot",
    "Riviere", "Le Gall", "Guillaume", "Adam", "Rey", "Moulin", "Gonzalez", "Berger", "Lecomte",
    "Menard", "Fleury", "Deschamps", "Carpentier", "Julien", "Benoit", "Paris", "Maillard",
    "Marchal", "Aubry", "Vasseur", "Le Roux", "Renault", "Jacquet", "Collet", "Prevost",
    "Poirier", "Charpentier", "Royer", "Huet", "Baron", "Dupuy", "Pons", "Paul", "Laine",
    "Carre", "Breton", "Remy", "Schneider", "Perrot", "Guyot", "Barre", "Marty", "Cousin",
    "O'Brien", "O'Connor", "McDonald", "McKenzie", "Hall", "Wright", "Scott", "Green", "Adams",
    "Nelson", "Hill", "Campbell", "Mitchell", "Roberts", "Carter", "Turner", "Parker", "Evans",
    "Edwards", "Collins", "Rossi", "Russo", "Ferrari", "Esposito", "Bianchi", "Romano",
    "Kowalski", "Nowak", "Wisniewski", "Jansen", "De Vries", "Van Dijk", "Visser",
    "Tanaka", "Suzuki", "Sato", "Wang", "Li", "Zhang", "Chen", "Kumar", "Singh", "Patel",
    "Haddad", "Benali", "Mansour", "Nielsen", "Hansen", "Larsen", "Andersson", "Lindqvist",
};

// The plain spelling must contain at least one ASCII letter: person_make takes the first letter of
// the uid from it.
static const Name GIVEN_ACCENTED[] = {
    {"H\xc3\xa9l\xc3\xa8ne", "Helene"},   {"J\xc3\xa9r\xc3\xb4me", "Jerome"},
    {"Fran\xc3\xa7ois", "Francois"},        {"Ana\xc3\xafs", "Anais"},
    {"No\xc3\xabl", "Noel"},                {"J\xc3\xbcrgen", "Jurgen"},
    {"Bj\xc3\xb6rn", "Bjorn"},              {"Se\xc3\xa1n", "Sean"},
    {"Zo\xc3\xab", "Zoe"},                  {"Andr\xc3\xa9", "Andre"},
    {"\xc3\x89lodie", "Elodie"},            {"C\xc3\xa9line", "Celine"},
    {"Jos\xc3\xa9", "Jose"},                {"Ren\xc3\xa9", "Rene"},
};

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// without the break, the "a" after \xad would become part of the escape.
static const Name SURNAME_ACCENTED[] = {
    {"M\xc3\xbcller", "Muller"},            {"Lef\xc3\xa8vre", "Lefevre"},
    {"Gu\xc3\xa9rin", "Guerin"},            {"Andr\xc3\xa9", "Andre"},
    {"Fran\xc3\xa7ois", "Francois"},        {"Bront\xc3\xab", "Bronte"},
    {"Garc\xc3\xad" "a", "Garcia"},           {"Dvo\xc5\x99\xc3\xa1k", "Dvorak"},
    {"W\xc3\xb3jcik", "Wojcik"},            {"\xc3\x85str\xc3\xb6m", "Astrom"},
    {"Schr\xc3\xb6" "der", "Schroder"},     {"Nu\xc3\xb1" "ez", "Nunez"},
    {"Cl\xc3\xa9ment", "Clement"},          {"M\xc3\xa9nard", "Menard"},
};

// Person.department is an index into this table. The weights add up to 100, so each reads as a
// percentage, but pick_department computes the sum itself and any other total works. Names are put
// into DNs without escaping, so a new one must not hold a comma or another character that is
// special there.
static const Department DEPARTMENTS[] = {
    {"Engineering", 24, "+33 4 72", "Lyon"},
    {"Operations", 18, "+33 2 35", "Le Havre"},
    {"Sales", 14, "+33 1 42", "Paris"},
    {"Support", 10, "+33 5 56", "Bordeaux"},
    {"Finance", 6, "+33 1 44", "Paris"},
    {"Marketing", 5, "+33 1 45", "Paris"},
    {"Human Resources", 4, "+33 1 46", "Paris"},
    {"Legal", 2, "+33 1 47", "Paris"},
    {"Research", 7, "+49 40 31", "Hamburg"},
    {"Procurement", 3, "+33 3 20", "Lille"},
    {"Logistics", 5, "+1 206-555-", "Seattle"},
    {"Quality", 2, "+33 4 91", "Marseille"},
};

static const char *const MOBILE_PREFIXES[] = {
    "+33 6 07", "+33 6 12", "+33 6 48", "+33 7 61", "+33 7 82",
};

static const char *const TITLES[] = {
    "Engineer", "Senior Engineer", "Technician", "Manager", "Team Leader", "Analyst",
    "Consultant", "Director", "Assistant", "Coordinator", "Specialist", "Account Manager",
    "Project Manager", "Architect", "Administrator", "Intern", "Controller", "Buyer",
};

static const char *const GROUP_TOPICS[] = {
    "Release Board", "Security Champions", "On Call", "Book Club", "Budget Review",
    "Hiring Panel", "Quality Circle", "Travel Approvers", "Site Safety", "Mentors",
    "Architecture Forum", "Customer Council", "Data Stewards", "Green Team", "Tooling",
};

static const char *const SENTENCES[] = {
    "Works closely with the regional teams on planning and reporting.",
    "Point of contact for the yearly inventory of the warehouse network.",
    "Speaks French, English and German; happy to help with translations.",
    "Joined after the merger of the northern and southern branches.",
    "Responsible for the maintenance schedule of the handling equipment.",
    "Backup contact for purchase orders above the delegated limit.",
    "Member of the works council until the next election.",
    "Prefers e-mail to phone calls outside of office hours.",
};

// Valid for true arrays only; on a pointer it would compile and give a wrong count.
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

// Scrambles 64 bits one-to-one: the addition, the xor-shifts and the multiplications by odd
// numbers can each be undone, so two different inputs never give the same output. Overflow wraps,
// as unsigned arithmetic defines.
static uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The state only moves by a fixed odd step, so it runs through all 64-bit values before repeating;
// the scrambling is applied to the result and never fed back into the state.
static uint64_t rng_next(Rng *r)
{
    r->state += 0x9E3779B97F4A7C15ULL;
    return mix64(r->state);
}

// Gives 0 to n - 1. A zero n returns 0 without using up a draw, and n must fit in an unsigned
// because the result is narrowed.
static unsigned rng_below(Rng *r, uint64_t n)
{
    return n ? (unsigned)(rng_next(r) % n) : 0;
}

// Distinct streams for the people, the groups and the fixed entries of one seed.
static Rng rng_for(uint64_t seed, uint64_t stream, uint64_t index)
{
    Rng r;
    // The stream number sits in the top byte of the seed before the first mix, and the index is
    // added after it. As mix64 is one-to-one, two indexes of one stream never start from the same
    // state, and any person can be built without building those before.
    r.state = mix64(mix64(seed ^ (stream << 56)) + index);
    return r;
}

static void out_flush(Output *o)
{
    if (o->buf.empty())
        return;
    // A short count is the sign of failure. The run stops with status 1 so that a truncated
    // directory is not taken for a complete one.
    if (fwrite(o->buf.data(), 1, o->buf.size(), stdout) != o->buf.size()) {
        fprintf(stderr, "gen-ldif: write error: %s\n", strerror(errno));
        exit(1);
    }
    o->buf.clear();
}

// Tells whether a value cannot stand as plain LDIF text. An empty value can, and returning early
// for it also keeps v[0] and v[len - 1] inside the buffer.
static bool needs_base64(const unsigned char *v, size_t len)
{
    if (len == 0)
        return false;
    // These matter only in first place: a leading space would be lost among the blanks after the
    // colon, while LDIF gives ':' and '<' a meaning of their own there.
    if (v[0] == ' ' || v[0] == ':' || v[0] == '<')
        return true;
    for (size_t i = 0; i < len; i++)
        if (v[i] >= 128 || v[i] < 32 || v[i] == 127)
            return true;
    // A closing space is easily lost from a text line, so such a value is encoded too.
    return v[len - 1] == ' ';
}

// One attribute line, base64 when the value needs it, folded as the loader folds its own
// output: a byte that would stand past FOLD_COLUMN starts a continuation line.
static void out_attr(Output *o, const char *type, const void *value, size_t len)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *v = (const unsigned char *)value;
    std::string &b = o->buf;
    size_t type_len = strlen(type);
    b.append(type);
    if (!needs_base64(v, len)) {
        b.append(": ");
        // For "dn" col starts at 3 and bytes are accepted up to col 76, so the first line takes 74
        // value bytes; a continuation restarts at 1 and takes 76. The space that opens a
        // continuation belongs to the folding and is dropped by the reader.
        size_t col = type_len + 1;
        for (size_t i = 0; i < len; i++) {
            // A space that would end a physical line moves to the next one, so no line of the
            // file ends in white space that an editor might strip.
            if (col > (size_t)FOLD_COLUMN || (col == (size_t)FOLD_COLUMN && v[i] == ' ')) {
                b.append("\n ");
                col = 1;
            }
            b.push_back((char)v[i]);
            col++;
        }
    } else {
        b.append(":: ");
        // Folding may fall inside a group of four base64 characters, which is harmless because the
        // reader joins the lines before decoding. For "jpegPhoto" col starts at 12, leaving 65
        // characters on the first line.
        size_t col = type_len + 3;
        for (size_t i = 0; i < len; i += 3) {
            // The last group may hold one or two bytes; the missing ones stay zero in bits and are
            // never read from v.
            unsigned n = (unsigned)(len - i < 3 ? len - i : 3);
            uint32_t bits = (uint32_t)v[i] << 16;
            if (n > 1)
                bits |= (uint32_t)v[i + 1] << 8;
            if (n > 2)
                bits |= v[i + 2];
            for (unsigned k = 0; k < 4; k++) {
                if (col > (size_t)FOLD_COLUMN) {
                    b.append("\n ");
                    col = 1;
                }
                // n bytes give n + 1 letters and the rest is padding. The single byte 0xFF makes
                // bits 0xFF0000, whose first two sextets are 63 and 48, so the output is "/w==".
                b.push_back(k <= n ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=');
                col++;
            }
        }
    }
    b.push_back('\n');
}

static void out_text(Output *o, const char *type, const std::string &value)
{
    out_attr(o, type, value.data(), value.size());
}

// The blank line is what separates entries in LDIF, so each writer must finish with this call. It
// is also the usual point where the buffer is emptied.
static void out_end_entry(Output *o)
{
    o->buf.push_back('\n');
    if (o->buf.size() >= OUTPUT_FLUSH)
        out_flush(o);
}

// Keeps ASCII letters only and lowers them by setting bit 0x20: "O'Brien" becomes "obrien" and "Da
// Silva" becomes "dasilva". With no digits left in the result, the number added to a uid stays
// unambiguous.
static std::string lower_letters(const char *s)
{
    std::string r;
    for (; *s; s++)
        if ((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z'))
            r.push_back((char)(*s | 0x20));
    return r;
}

static unsigned pick_department(Rng *r)
{
    unsigned total = 0;
    for (size_t i = 0; i < COUNT(DEPARTMENTS); i++)
        total += DEPARTMENTS[i].weight;
    unsigned x = rng_below(r, total);
    // Walks the weights as consecutive intervals. For x = 45, Engineering leaves 21, Operations
    // leaves 3, and 3 is below the 14 of Sales, so index 2 is returned.
    for (size_t i = 0; i < COUNT(DEPARTMENTS); i++) {
        if (x < DEPARTMENTS[i].weight)
            return (unsigned)i;
        x -= DEPARTMENTS[i].weight;
    }
    // Not reached while x is below the sum of the weights; it only gives the function a result on
    // every path.
    return 0;
}

// Squaring a uniform draw favours the head of the list: the first names are much more common.
static unsigned skewed_index(Rng *r, size_t n)
{
    // The top 53 bits are as many as a double holds exactly, so u is at least 0 and below 1. Half
    // of the draws have u below 0.5 and land in the first quarter of the list; in a list of 256
    // names the first would get one draw in 16.
    double u = (double)(rng_next(r) >> 11) / (double)(1ULL << 53);
    unsigned i = (unsigned)(u * u * (double)n);
    // Guards against rounding that would bring the product up to n itself.
    return i < n ? i : (unsigned)(n - 1);
}

// Person j's names, department and uid: the rest of the entry is drawn from the same stream.
static Rng person_make(uint64_t seed, uint64_t j, Person *p)
{
    // The plain lists are wrapped once, on the first call, as Name records whose two spellings are
    // the same, so plain and accented picks can share one pointer type. The pools are static
    // because Person keeps pointers into them.
    static Name given_pool[COUNT(GIVEN_ASCII)];
    static Name surname_pool[COUNT(SURNAME_ASCII)];
    if (!given_pool[0].text) {
        for (size_t i = 0; i < COUNT(GIVEN_ASCII); i++)
            given_pool[i] = Name{GIVEN_ASCII[i], GIVEN_ASCII[i]};
        for (size_t i = 0; i < COUNT(SURNAME_ASCII); i++)
            surname_pool[i] = Name{SURNAME_ASCII[i], SURNAME_ASCII[i]};
    }
    Rng r = rng_for(seed, 1, j);
    // The order of the draws from here on decides every uid and DN. A draw added or moved changes
    // the whole directory for a given seed, although groups still match because they come through
    // here too.
    p->department = pick_department(&r);
    if (rng_below(&r, 100) < ACCENTED_PERCENT)
        p->given = &GIVEN_ACCENTED[rng_below(&r, COUNT(GIVEN_ACCENTED))];
    else
        p->given = &given_pool[rng_below(&r, COUNT(given_pool))];
    if (rng_below(&r, 100) < ACCENTED_PERCENT)
        p->surname = &SURNAME_ACCENTED[rng_below(&r, COUNT(SURNAME_ACCENTED))];
    else
        p->surname = &surname_pool[skewed_index(&r, COUNT(surname_pool))];
    std::string first = lower_letters(p->given->ascii);
    std::string last = lower_letters(p->surname->ascii);
    // The number counts from 1: Marie Martin as person 0 gets "mmartin1". It stands last, so a
    // surname long enough to fill the buffer would cut it off and uids could then collide.
    snprintf(p->uid, sizeof p->uid, "%c%s%" PRIu64, first[0], last.c_str(), j + 1);
    // Returned by value so that write_person continues where the names stopped. write_group
    // ignores it, so draws made later in write_person cannot affect a DN.
    return r;
}

// Used for the unit's own entry and inside each person's DN, so parent and child always agree on
// the text, such as "ou=Sales,ou=People,o=Ardent Logistics".
static std::string department_dn(unsigned d)
{
    return std::string("ou=") + DEPARTMENTS[d].name + ",ou=People," + SUFFIX;
}

static std::string person_dn(const Person *p)
{
    return std::string("uid=") + p->uid + "," + department_dn(p->department);
}

static std::string phone_number(Rng *r, const char *prefix)
{
    char digits[32];
    // North American numbers end in one block of four digits, as in "+1 206-555-0042"; the others
    // get three pairs, as in "+33 1 42 07 55 10".
    if (prefix[0] == '+' && prefix[1] == '1')
        snprintf(digits, sizeof digits, "%04u", rng_below(r, 10000));
    else
        snprintf(digits, sizeof digits, " %02u %02u %02u", rng_below(r, 100), rng_below(r, 100),
                 rng_below(r, 100));
    return std::string(prefix) + digits;
}

static void write_organization(Output *o)
{
    out_text(o, "dn", SUFFIX);
    out_text(o, "objectclass", "top");
    out_text(o, "objectclass", "organization");
    out_text(o, "o", ORG_NAME);
    out_text(o, "description", "Freight forwarding and warehousing, head office in Paris");
    out_text(o, "telephoneNumber", "+33 1 40 20 30 00");
    out_end_entry(o);
}

static void write_unit(Output *o, const std::string &dn, const char *name, const char *what)
{
    out_text(o, "dn", dn);
    out_text(o, "objectclass", "top");
    out_text(o, "objectclass", "organizationalUnit");
    out_text(o, "ou", name);
    out_text(o, "description", what);
    out_end_entry(o);
}

// Writes person j by building the identity first and drawing the remaining attributes from the
// generator that person_make hands back. The DN holds only ASCII text, while cn, sn and givenName
// may hold UTF-8 and then come out in base64.
static void write_person(Output *o, uint64_t seed, uint64_t j)
{
    Person p;
    Rng r = person_make(seed, j, &p);
    const Department *d = &DEPARTMENTS[p.department];
    std::string cn = std::string(p.given->text) + " " + p.surname->text;

    out_text(o, "dn", person_dn(&p));
    out_text(o, "objectclass", "top");
    out_text(o, "objectclass", "person");
    out_text(o, "objectclass", "organizationalPerson");
    out_text(o, "objectclass", "inetOrgPerson");
    out_text(o, "cn", cn);
    out_text(o, "sn", p.surname->text);
    out_text(o, "givenName", p.given->text);
    out_text(o, "uid", p.uid);
    // Ends the local part with the same number as the uid, so two people with the same name still
    // get different addresses, as in "sean.obrien42".
    out_text(o, "mail", lower_letters(p.given->ascii) + "." + lower_letters(p.surname->ascii) +
                            std::to_string(j + 1) + "@" + MAIL_DOMAIN);
    out_text(o, "telephoneNumber", phone_number(&r, d->phone_prefix));
    if (rng_below(&r, 100) < SECOND_PHONE_PERCENT)
        out_text(o, "telephoneNumber",
                 phone_number(&r, MOBILE_PREFIXES[rng_below(&r, COUNT(MOBILE_PREFIXES))]));
    out_text(o, "title", TITLES[rng_below(&r, COUNT(TITLES))]);
    out_text(o, "ou", d->name);
    out_text(o, "l", d->site);
    if (rng_below(&r, 100) < LONG_DESCRIPTION_PERCENT) {
        std::string text = std::string(d->name) + ", " + d->site + " office.";
        // Two to four sentences, possibly repeated. Even two of them are longer than a line, so
        // these descriptions exercise the folding.
        unsigned n = 2 + rng_below(&r, 3);
        for (unsigned k = 0; k < n; k++)
            text += std::string(" ") + SENTENCES[rng_below(&r, COUNT(SENTENCES))];
        out_text(o, "description", text);
    } else {
        out_text(o, "description", std::string(d->name) + ", " + d->site + " office");
    }
    if (j % PHOTO_EVERY == PHOTO_OFFSET) {
        // A tiny JPEG-looking blob: the usual start marker, then noise.
        unsigned char photo[PHOTO_MIN_BYTES + PHOTO_SPREAD];
        // Between 48 and 207 bytes, which fits the 208-byte array because rng_below excludes its
        // bound.
        unsigned n = PHOTO_MIN_BYTES + rng_below(&r, PHOTO_SPREAD);
        for (unsigned k = 0; k < n; k++)
            photo[k] = (unsigned char)rng_next(&r);
        photo[0] = 0xFF, photo[1] = 0xD8, photo[2] = 0xFF, photo[3] = 0xE0;
        out_attr(o, "jpegPhoto", photo, n);
    }
    out_end_entry(o);
}

// Euclid's algorithm: gcd(4, 10) goes through the pairs (10, 4), (4, 2) and (2, 0) and gives 2.
// When b is 0 the result is a.
static uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Writes group g, whose members are recomputed from their numbers. All the people below the given
// count must already have been written, since the owner and member DNs refer to them.
static void write_group(Output *o, uint64_t seed, uint64_t g, uint64_t people)
{
    Rng r = rng_for(seed, 2, g);
    unsigned dept = pick_department(&r);
    // Group 0 counts as big, so even a small directory has one group that asks for thousands of
    // members and is cut to the number of people.
    bool big = g % BIG_GROUP_EVERY == 0;
    std::string name = std::string(DEPARTMENTS[dept].name) + " " +
                       (big ? "Announcements" : GROUP_TOPICS[rng_below(&r, COUNT(GROUP_TOPICS))]) +
                       " " + std::to_string(g + 1);
    uint64_t size = big ? BIG_GROUP_MIN + rng_below(&r, BIG_GROUP_SPREAD)
                        : SMALL_GROUP_MIN + rng_below(&r, SMALL_GROUP_SPREAD);
    // More members than people would make the walk below come round and repeat a DN.
    if (size > people)
        size = people;

    out_text(o, "dn", "cn=" + name + ",ou=Groups," + SUFFIX);
    out_text(o, "objectclass", "top");
    out_text(o, "objectclass", "groupOfNames");
    out_text(o, "cn", name);
    out_text(o, "description", big ? "Everyone who should receive the general announcements"
                                   : "Working group");
    // Both the modulo for start and the member walk need at least one person. main never asks for
    // a group without people.
    if (people == 0) {
        out_end_entry(o);
        return;
    }
    // Members are start, start + step, ... modulo the number of people, with step prime to it:
    // distinct without remembering who was taken.
    uint64_t start = rng_next(&r) % people;
    uint64_t step = 1;
    // A single person keeps step 1, as the modulo by people - 1 would divide by zero. The loop
    // ends because 1 is among the possible steps and is prime to everything.
    if (people > 1)
        do
            step = 1 + rng_next(&r) % (people - 1);
        while (gcd(step, people) != 1);
    Person p;
    person_make(seed, start, &p);
    // The owner is the person at start, who is also the first member listed.
    out_text(o, "owner", person_dn(&p));
    for (uint64_t k = 0; k < size; k++) {
        // With 10 people, start 7 and step 3 the members are 7, 0, 3, 6, 9 and so on. k stays
        // below 5000 and step below 2000000000, so the product is far from overflowing 64 bits.
        person_make(seed, (start + k * step) % people, &p);
        out_text(o, "member", person_dn(&p));
        if (o->buf.size() >= OUTPUT_FLUSH)
            out_flush(o);
    }
    out_end_entry(o);
}

// Returns 0 and sets *out, or returns -1 and leaves it untouched. The minus sign is refused first
// because strtoull would accept it and wrap the value round.
static int parse_u64(const char *s, uint64_t *out)
{
    if (!*s || *s == '-')
        return -1;
    char *end;
    // strtoull reports overflow only through errno, which must be cleared beforehand. Text after
    // the digits, or no digits at all, shows up as a non-empty end.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || *end)
        return -1;
    *out = v;
    return 0;
}

int main(int argc, char **argv)
{
    std_descriptors_open();
    uint64_t total, seed;
    // The order of the tests matters: total is compared only after its parse has succeeded, since
    // it has no value before.
    if (argc != 3 || parse_u64(argv[1], &total) < 0 || parse_u64(argv[2], &seed) < 0 ||
        total > MAX_ENTRIES) {
        fprintf(stderr, "usage: %s N SEED   (writes N entries of LDIF to standard output)\n",
                argv[0]);
        return 1;
    }

    Output out;
    // Room for twice the flush limit, so the entry that crosses the limit normally fits without
    // growing the buffer.
    out.buf.reserve(OUTPUT_FLUSH * 2);
    uint64_t written = 0;

    // The fixed top of the tree, cut short for very small N.
    if (written < total) {
        write_organization(&out);
        written++;
    }
    const std::string people_dn = std::string("ou=People,") + SUFFIX;
    const std::string groups_dn = std::string("ou=Groups,") + SUFFIX;
    if (written < total) {
        write_unit(&out, people_dn, "People", "Staff of every site");
        written++;
    }
    if (written < total) {
        write_unit(&out, groups_dn, "Groups", "Mailing lists and working groups");
        written++;
    }
    // Both counters advance together, so written stays exact when N runs out partway through the
    // departments.
    for (unsigned d = 0; d < COUNT(DEPARTMENTS) && written < total; d++, written++)
        write_unit(&out, department_dn(d), DEPARTMENTS[d].name,
                   (std::string("Department, ") + DEPARTMENTS[d].site).c_str());

    // A person's department unit exists only if every unit was written.
    uint64_t rest = written == 3 + COUNT(DEPARTMENTS) ? total - written : 0;
    // With N = 1015, the 15 fixed entries leave 1000, which become 20 groups and 980 people. For
    // 50 remaining entries the division gives 1, which is raised to 2 and leaves 48 people.
    uint64_t groups = rest / GROUPS_PER_PEOPLE;
    if (groups < MIN_GROUPS)
        groups = rest > MIN_GROUPS ? MIN_GROUPS : 0;
    uint64_t people = rest - groups;
    for (uint64_t j = 0; j < people; j++)
        write_person(&out, seed, j);
    for (uint64_t g = 0; g < groups; g++)
        write_group(&out, seed, g, people);

    out_flush(&out);
    // fwrite may have left bytes in stdio's own buffer, so an error such as a full disk can first
    // appear here.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "gen-ldif: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
