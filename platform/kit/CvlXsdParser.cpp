/*
 * Builds records from XML by letting expat callbacks walk a tree of schema particles, whose
 * function pointers allocate, fill, attach and free the values. Each open element has a Frame that
 * owns its unfinished value, and each open sequence or group occurrence has a Level that remembers
 * how far matching has got. A start tag picks a particle and opens a frame, text is gathered, and
 * the end tag completes the value and hands it to its parent. Every failure goes through one path
 * that frees all frames and levels. One-shot and stream parsing share the reader, which must be
 * begun before each document.
 */
#include "platform/kit/CvlXsdParser.h"

#include <expat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlSchema.h"
#include "platform/kit/CvlString.h"
#include "platform/kit/CvlXmlWriter.h"

namespace {

constexpr size_t kMaxName = 64;
constexpr size_t kMaxText = 10240;
constexpr size_t kMaxDepth = 128;
constexpr size_t kNone = static_cast<size_t>(-1);

CvlLogCategory* Category() {
  static CvlLogCategory* const category = CvlLogRegisterCategory("CvlXsdParser", "Schema-driven XML reader");
  return category;
}

bool SameName(const char* a, const char* b) { return b && std::strcmp(a, b) == 0; }

const char* StripPrefix(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

bool IsNamespaceDeclaration(const char* name) { return strncasecmp(name, "xmlns", 5) == 0; }

const char* ParticleName(const CvlSchemaParticle* p) {
  if (p->name && *p->name) return p->name;
  return p->type && p->type->name ? p->type->name : "";
}

// A wildcard fits any name; a group fits what one of its first particles
// fits, up to the first required one.
bool Fits(const CvlSchemaParticle* p, const char* name, bool wildcard) {
  switch (p->kind) {
    case CVL_SCHEMA_ELEMENT:
      // Callers try wildcard false first and true second, so a particle that names the element
      // wins over a wildcard standing earlier in the same list.
      return wildcard ? p->wildcard : !p->wildcard && (SameName(name, p->name) || SameName(name, p->shortName));
    case CVL_SCHEMA_CHOICE:
    case CVL_SCHEMA_ALL:
      for (size_t i = 0; i < p->childCount; ++i)
        if (Fits(p->children[i], name, wildcard)) return true;
      return false;
    case CVL_SCHEMA_GROUP:
    case CVL_SCHEMA_SEQUENCE:
      // With children a (minOccurs 0), b (minOccurs 1) and c, the names a and b open the group,
      // while c is turned down because b would have to come first.
      for (size_t i = 0; i < p->childCount; ++i) {
        if (Fits(p->children[i], name, wildcard)) return true;
        if (p->children[i]->minOccurs > 0) return false;
      }
      return false;
    default:
      return false;
  }
}

// The nearest converter on the chain of base types wins. Null makes Start read the element's
// content as child elements.
const CvlSchemaConverter* ConverterOf(const CvlSchemaType* type) {
  for (; type; type = type->baseSimpleType)
    if (type->converter) return type->converter;
  return nullptr;
}

// Compares addresses, so CvlSchemaAnyType itself must be on the chain. Start asks this before it
// looks for a converter, and Convert still needs one on the same chain.
bool IsRawContent(const CvlSchemaType* type) {
  for (; type; type = type->baseSimpleType)
    if (type == &CvlSchemaAnyType) return true;
  return false;
}

// The particles of a type's content: its base's first, then its own.
void Collect(const CvlSchemaType* type, std::vector<const CvlSchemaParticle*>* out) {
  if (type->base && type->base->type) Collect(type->base->type, out);
  const CvlSchemaParticle* model = type->sequence ? type->sequence : nullptr;
  if (model) out->insert(out->end(), model->children, model->children + model->childCount);
}

// One open sequence: an element's content or one occurrence of a group.
struct Level {
  std::vector<const CvlSchemaParticle*> children;
  size_t pos;       // the particle last matched, or kNone
  uint32_t occurs;  // its occurrences so far
  void* owner;      // the record its particles attach to
  void* pending;    // the value of children[pos] not yet attached (a vector or a choice holder)
  const CvlSchemaParticle* group;  // for a group occurrence: the group, and its value
  void* groupValue;
  // A repeated member of the choice children[pos]: its list, attached to the
  // choice holder (pending) when the choice is left, and its occurrences.
  const CvlSchemaParticle* member;
  void* memberList;
  uint32_t memberOccurs;
  uint64_t seen;  // in an all group: the members read so far
};

// Where End puts a finished value. kSingle attaches it to the parent record, kItem appends it to a
// vector, and kMember attaches it to a choice holder that waits in its level. kMemberItem attaches
// it to a holder of its own and then appends that holder to the vector of the repeated choice.
enum Delivery { kRoot, kSingle, kItem, kMember, kMemberItem };
// How an element's content is read: kComplex matches children against levels, kSimple collects
// text in value_, kRaw writes a wildcard element anew into raw_ with its own tags, and kVerbatim
// takes the input bytes between the tags as they are.
enum Mode { kComplex, kSimple, kRaw, kVerbatim };

// Owns value, and holderItem if set, until End pops the frame. The levels from levelBase up to the
// next frame's levelBase belong to this element.
struct Frame {
  const CvlSchemaParticle* particle;
  const CvlSchemaType* type;
  void* value;
  Delivery delivery;
  void* target;                      // parent record, vector or choice holder
  const CvlSchemaParticle* choice;   // kMemberItem: the repeated choice
  void* holderItem;                  // kMemberItem: this occurrence's holder
  size_t levelBase;                  // first of this element's levels
  Mode mode;
  size_t depth;                      // kRaw, kVerbatim: open elements inside
  uint64_t verbatimStart;
};

// Methods that return false have already called Fail, which empties the frames and levels. After a
// false a caller must return at once and not touch a Frame or Level reference it still has, apart
// from freeing values that no frame or level held.
class Reader {
 public:
  Reader(const CvlSchemaParticle* const* roots, CvlAllocator* allocator) : roots_(roots), allocator_(allocator) {
    CvlStringConstruct(&raw_, allocator);
  }
  // A required particle missing at the end of its element fails the
  // document instead of reading as its default value.
  void RequireComplete(bool on) { requireComplete_ = on; }

  ~Reader() {
    Abort();
    CvlStringDestruct(&raw_);
    if (parser_) XML_ParserFree(parser_);
  }

  // Ready for a new document; everything of the last one freed.
  bool Begin() {
    if (!parser_) {
      parser_ = XML_ParserCreate(nullptr);
      if (!parser_) return false;
    } else if (!XML_ParserReset(parser_, nullptr)) {
      return false;
    }
    // Resetting an expat parser drops its handlers and user data, so they are set again for each
    // document.
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser_, OnText);
    XML_SetCommentHandler(parser_, OnComment);
    XML_SetProcessingInstructionHandler(parser_, OnInstruction);
    XML_SetStartDoctypeDeclHandler(parser_, OnDoctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    // Abort frees a leftover result through matched_, so it has to come before matched_ is
    // cleared.
    Abort();
    failed_ = false;
    error_.clear();
    result_ = nullptr;
    matched_ = nullptr;
    depth_ = 0;
    received_ = 0;
    document_.clear();
    return true;
  }

  // Feeds one piece; false on failure, with error_ set and everything freed.
  bool Feed(const char* bytes, size_t length, bool final, bool keepBytes) {
    received_ += length;
    if (received_ > maxDocument_) return Fail("Maximum document size exceeded");
    if (keepBytes) {
      try {
        document_.append(bytes, length);
      } catch (const std::bad_alloc&) {
        return NoMemory();
      }
    }
    // Appending may move the buffer, so the pointer is taken again for each piece. Verbatim
    // offsets count from the start of the document, which is why a document fed in pieces is kept
    // whole.
    text_ = keepBytes ? document_.data() : bytes;
    // A final call with length 0 still enters once, because expat must be told that the document
    // has ended before it can report an unclosed element.
    while (length > 0 || final) {
      // expat takes an int length.
      const int piece = static_cast<int>(length > (1u << 30) ? (1u << 30) : length);
      const bool last = final && static_cast<size_t>(piece) == length;
      if (XML_Parse(parser_, bytes, piece, last) != XML_STATUS_OK) {
        // When a callback has called Fail, XML_Parse only reports the abort, so the message
        // already set is kept.
        if (!failed_) {
          // Columns count from 1, as lines do.
          Fail("Syntax Error: Line %lu, Column %lu. %s", XML_GetCurrentLineNumber(parser_),
               XML_GetCurrentColumnNumber(parser_) + 1, XML_ErrorString(XML_GetErrorCode(parser_)));
        }
        return false;
      }
      if (failed_) return false;
      bytes += piece;
      length -= piece;
      if (last) break;
    }
    if (final && !result_) return Fail("No root element found in schema.");
    return true;
  }

  // Hands ownership to the caller: with result_ cleared, neither Abort nor the destructor frees
  // the record. matched_ stays set until the next Begin.
  void* TakeResult(const CvlSchemaParticle** matched) {
    void* r = result_;
    result_ = nullptr;
    if (matched) *matched = matched_;
    return r;
  }

  const std::string& error() const { return error_; }
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }
  void SetMaxDocument(uint64_t bytes) { maxDocument_ = bytes; }
  CvlAllocator* allocator() const { return allocator_; }
  const CvlSchemaParticle* matched() const { return matched_; }

  // Frees every value built so far.
  void Abort() {
    // Works from the innermost element outwards. A value reaches its parent only when its element
    // ends, so what a frame or level still holds has no other owner and is freed once.
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      while (levelCount_ > f.levelBase) DropLevel(levels_[--levelCount_]);
      if (f.value) {
        // freeItem pairs with allocItem and free with alloc; kItem frames are the ones whose value
        // came from allocItem.
        if (f.delivery == kItem)
          f.particle->freeItem(f.value, allocator_);
        else
          f.particle->free(f.value, allocator_);
      }
      if (f.holderItem) f.choice->freeItem(f.holderItem, allocator_);
      frames_.pop_back();
    }
    while (levelCount_ > 0) DropLevel(levels_[--levelCount_]);
    if (result_ && matched_) matched_->free(result_, allocator_);
    result_ = nullptr;
  }

 private:
  // The member list is not yet part of the choice holder, nor pending part of the owner, so each
  // is freed by itself. children[pos] must still be the particle that made pending.
  void DropLevel(Level& l) {
    if (l.memberList) l.member->free(l.memberList, allocator_);
    l.memberList = nullptr;
    l.member = nullptr;
    if (l.pending) l.children[l.pos]->free(l.pending, allocator_);
    l.pending = nullptr;
    if (l.groupValue) {
      if (l.group->maxOccurs > 1)
        l.group->freeItem(l.groupValue, allocator_);
      else
        l.group->free(l.groupValue, allocator_);
    }
    l.groupValue = nullptr;
  }

  // The first failure wins; later calls change nothing. The result is false so that callers can
  // return the call itself. The attribute counts from 2 because the hidden this is argument 1.
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (failed_) return false;
    failed_ = true;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    error_ = text;
    line_ = parser_ ? static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_)) : 0;
    column_ = parser_ ? static_cast<uint32_t>(XML_GetCurrentColumnNumber(parser_)) + 1 : 0;
    CvlLogRaw(Category(), CVL_LOG_ERROR, error_.data(), error_.size());
    // Parsing cannot resume after this, yet expat may still deliver a few callbacks, which is why
    // Start, End and Text test failed_ first.
    if (parser_) XML_StopParser(parser_, XML_FALSE);
    Abort();
    return false;
  }

  bool NoMemory() { return Fail("Error in mem alloc."); }

  // Entries beyond levelCount_ stay in levels_ so that their children vectors keep their storage.
  // Growing levels_ moves the entries: a Level reference taken before this call must not be used
  // after it.
  Level& PushLevel(void* owner) {
    if (levels_.size() == levelCount_) levels_.emplace_back();
    Level& l = levels_[levelCount_++];
    l.children.clear();
    l.pos = kNone;
    l.occurs = 0;
    l.owner = owner;
    l.pending = nullptr;
    l.group = nullptr;
    l.groupValue = nullptr;
    l.member = nullptr;
    l.memberList = nullptr;
    l.memberOccurs = 0;
    l.seen = 0;
    return l;
  }

  // Attaches the value of the particle last matched, when it waits.
  bool Leave(Level& l) {
    // The list goes into the choice holder first, and the holder into the owner afterwards. Each
    // pointer is cleared in the level before it is freed here, so that the Abort of a failure does
    // not free it again.
    if (l.memberList) {
      const CvlSchemaParticle* m = l.member;
      void* list = l.memberList;
      l.memberList = nullptr;
      l.member = nullptr;
      const bool ok = m->attach(l.pending, list);
      m->free(list, allocator_);
      if (!ok) return NoMemory();
    }
    if (!l.pending) return true;
    const CvlSchemaParticle* p = l.children[l.pos];
    void* value = l.pending;
    l.pending = nullptr;
    const bool ok = p->attach(l.owner, value);
    p->free(value, allocator_);
    return ok || NoMemory();
  }

  // Ends the group occurrence on top and hands its value to the level below.
  bool EndGroup() {
    Level& l = levels_[levelCount_ - 1];
    if (!Leave(l)) return false;
    const CvlSchemaParticle* g = l.group;
    // Value and level are taken off before the hand-over, so only this method still has to free
    // the value. A repeating group goes into the vector its parent level holds in pending, a
    // single one into the parent's record.
    void* value = l.groupValue;
    l.groupValue = nullptr;
    --levelCount_;
    Level& parent = levels_[levelCount_ - 1];
    bool ok;
    if (g->maxOccurs > 1) {
      ok = g->append(parent.pending, value);
      g->freeItem(value, allocator_);
    } else {
      ok = g->attach(parent.owner, value);
      g->free(value, allocator_);
    }
    return ok || NoMemory();
  }

  // A null value is an allocation that failed, so callers pass the result of alloc unchecked.
  // Levels pushed from here on belong to this element, hence levelBase. Pushing may move the
  // frames, so frames_.back() must be fetched again afterwards.
  bool PushFrame(const CvlSchemaParticle* p, void* value, Delivery delivery, void* target) {
    if (!value) return NoMemory();
    frames_.push_back(Frame{p, p->type, value, delivery, target, nullptr, nullptr, levelCount_, kComplex, 0, 0});
    return true;
  }

  // Finds the particle that takes a child and opens its value.
  bool MatchChild(Frame& f, const char* name) {
    // Each turn looks at the top level and opens the value, fails, ends the group there to retry
    // one level down, or opens a group and retries inside it.
    for (;;) {
      Level& l = levels_[levelCount_ - 1];
      if (l.group && l.group->kind == CVL_SCHEMA_ALL) {
        const size_t member = AllMember(l, name);
        if (member != kNone) return OpenAllMember(l, member);
        // None takes the name: the group is over, and a following sibling
        // finds any required member missing, as in a sequence.
        if (!AllComplete(l) || !EndGroup()) return false;
        continue;
      }
      const size_t start = l.pos == kNone ? 0 : l.pos;
      size_t found = kNone;
      bool wildcard = false;
      for (bool pass : {false, true}) {
        for (size_t i = start; i < l.children.size() && found == kNone; ++i) {
          const CvlSchemaParticle* p = l.children[i];
          const uint32_t occurs = i == l.pos ? l.occurs : 0;
          if (occurs < p->maxOccurs && Fits(p, name, pass)) found = i;
          // The repeated member of the current choice takes its next occurrence.
          if (i == l.pos && l.member && l.memberOccurs < l.member->maxOccurs && Fits(l.member, name, pass)) found = i;
        }
        if (found != kNone) {
          wildcard = pass;
          break;
        }
      }
      if (found == kNone) {
        // The level at levelBase is the element's own and must stay; those above it are groups.
        // With levelBase 2 and levelCount_ 4, levels_[3] is ended and levels_[2] tried next; if
        // that has no place for the name either, the document fails.
        if (levelCount_ - 1 > f.levelBase) {
          if (!EndGroup()) return false;
          continue;
        }
        return Fail("Could not find element %s in schema", name);
      }
      // Whatever is passed over must have occurred often enough. If a was read once, b (minOccurs
      // 1) comes next and c was found, a passes with 1 but b counts 0 and gives "Occurrences of b
      // < 1".
      for (size_t j = start; j < found; ++j) {
        const CvlSchemaParticle* p = l.children[j];
        const uint32_t occurs = j == l.pos ? l.occurs : 0;
        if (occurs < p->minOccurs) return Fail("Occurrences of %s < %d", ParticleName(p), int(p->minOccurs));
      }
      if (found != l.pos) {
        // Leave reads children[pos], so it has to run before pos moves on.
        if (!Leave(l)) return false;
        l.pos = found;
        l.occurs = 0;
      }
      ++l.occurs;
      const CvlSchemaParticle* p = l.children[found];
      const bool repeated = p->maxOccurs > 1;
      // The vector is made at the first occurrence and waits in pending until the level moves to
      // another particle or ends.
      if (repeated && !l.pending && !(l.pending = p->alloc(allocator_))) return NoMemory();
      if (p->kind == CVL_SCHEMA_ELEMENT) {
        if (repeated) return PushFrame(p, p->allocItem(allocator_), kItem, l.pending);
        return PushFrame(p, p->alloc(allocator_), kSingle, l.owner);
      }
      if (p->kind == CVL_SCHEMA_CHOICE) {
        // The member is sought with the pass that succeeded above, so a choice entered by a plain
        // name does not go to a wildcard member.
        const CvlSchemaParticle* member = nullptr;
        for (size_t i = 0; i < p->childCount && !member; ++i)
          if (Fits(p->children[i], name, wildcard)) member = p->children[i];
        if (!repeated) {
          if (!l.pending && !(l.pending = p->alloc(allocator_))) return NoMemory();
          if (member->maxOccurs <= 1) return PushFrame(member, member->alloc(allocator_), kMember, l.pending);
          // The occurrences of a repeating member share one list. At the second one the choice
          // itself is used up, and the search above let it in by memberOccurs: with maxOccurs 3, 1
          // < 3 holds.
          if (!l.memberList) {
            if (!(l.memberList = member->alloc(allocator_))) return NoMemory();
            l.member = member;
            l.memberOccurs = 0;
          }
          ++l.memberOccurs;
          return PushFrame(member, member->allocItem(allocator_), kItem, l.memberList);
        }
        void* holder = p->allocItem(allocator_);
        if (!holder) return NoMemory();
        void* vector = l.pending;
        // No frame knows the holder until holderItem is set below, so when PushFrame fails, Abort
        // cannot free it and it is freed here.
        if (!PushFrame(member, member->alloc(allocator_), kMemberItem, holder)) {
          p->freeItem(holder, allocator_);
          return false;
        }
        frames_.back().choice = p;
        frames_.back().holderItem = holder;
        frames_.back().target = vector;
        return true;
      }
      // A group: one more occurrence, read like a sequence.
      void* value = repeated ? p->allocItem(allocator_) : p->alloc(allocator_);
      if (!value) return NoMemory();
      // The loop runs again with the same name against this new level, since Fits took the group
      // for a particle inside it. From here the level owns the value.
      Level& g = PushLevel(value);
      g.children.assign(p->children, p->children + p->childCount);
      g.group = p;
      g.groupValue = value;
    }
  }

  // In an all group: the member not read yet that takes the name, or kNone.
  static size_t AllMember(const Level& l, const char* name) {
    // seen has one bit per member, so 64 is the most it can track.
    const size_t n = std::min<size_t>(l.children.size(), 64);
    for (bool pass : {false, true})
      for (size_t i = 0; i < n; ++i)
        if (!(l.seen & (uint64_t{1} << i)) && Fits(l.children[i], name, pass)) return i;
    return kNone;
  }

  bool OpenAllMember(Level& l, size_t member) {
    // Marked before its content is read, so AllMember passes over this member from now on. The
    // value goes straight to the group's record at the end tag, and nothing waits in pending.
    l.seen |= uint64_t{1} << member;
    l.pos = member;
    l.occurs = 1;
    const CvlSchemaParticle* p = l.children[member];
    return PushFrame(p, p->alloc(allocator_), kSingle, l.owner);
  }

  // Every required particle of the element's open levels has occurred.
  bool Complete(const Frame& f) {
    // Particles before pos were checked when matching moved past them, so each level is looked at
    // from pos on. A current particle with minOccurs 2 that was read once gives 1 < 2 and fails.
    for (size_t k = levelCount_; k > f.levelBase; --k) {
      const Level& l = levels_[k - 1];
      if (l.group && l.group->kind == CVL_SCHEMA_ALL) {
        if (!AllComplete(l)) return false;
        continue;
      }
      for (size_t j = l.pos == kNone ? 0 : l.pos; j < l.children.size(); ++j) {
        const uint32_t occurs = j == l.pos ? l.occurs : 0;
        if (occurs < l.children[j]->minOccurs)
          return Fail("Occurrences of %s < %d", ParticleName(l.children[j]), int(l.children[j]->minOccurs));
      }
    }
    return true;
  }

  bool AllComplete(const Level& l) {
    for (size_t i = 0; i < l.children.size() && i < 64; ++i)
      if (!(l.seen & (uint64_t{1} << i)) && l.children[i]->minOccurs > 0)
        return Fail("Occurrences of %s < %d", ParticleName(l.children[i]), int(l.children[i]->minOccurs));
    return true;
  }

  bool SetAttributes(Frame& f, const char** atts) {
    const CvlSchemaType* t = f.type;
    const CvlSchemaAttribute* catchAll = nullptr;
    for (size_t i = 0; i < t->attributeCount; ++i)
      if (t->attributes[i]->use == CVL_SCHEMA_ANY_ATTRIBUTE) catchAll = t->attributes[i];
    uint64_t seen = 0;
    for (; atts && *atts; atts += 2) {
      const char* name = atts[0];
      if (IsNamespaceDeclaration(name)) continue;
      const CvlSchemaAttribute* a = catchAll;
      // 64 stands for an attribute without a declaration of its own. It is kept out of the shift
      // below, because shifting a 64-bit value by 64 is undefined.
      size_t index = 64;
      for (size_t i = 0; i < t->attributeCount; ++i) {
        // The whole name is compared, prefix included, unlike element names.
        if (t->attributes[i]->use != CVL_SCHEMA_ANY_ATTRIBUTE && std::strcmp(t->attributes[i]->name, name) == 0) {
          a = t->attributes[i];
          index = i;
          break;
        }
      }
      if (!a) return Fail("Attribute \"%s\" NOT FOUND.", name);
      if (!a->set(f.value, atts[1], std::strlen(atts[1]), allocator_)) return Fail("Error in setting XML value");
      if (index < 64) seen |= uint64_t{1} << index;
    }
    std::string missing;
    for (size_t i = 0; i < t->attributeCount && i < 64; ++i)
      if (t->attributes[i]->use == CVL_SCHEMA_REQUIRED && !(seen & (uint64_t{1} << i)))
        missing += std::string("\n  \"") + t->attributes[i]->name + "\"";
    if (!missing.empty()) return Fail("Missing attributes for element <%s>:%s", f.particle->name, missing.c_str());
    return true;
  }

  // The start tag of a kept element as the writer would write it.
  bool AppendRawStart(const char* name, const char** atts) {
    if (!CvlStringAppendCStr(&raw_, "<") || !CvlStringAppendCStr(&raw_, name)) return NoMemory();
    for (; atts && *atts; atts += 2)
      if (!IsNamespaceDeclaration(atts[0]) && !CvlXmlAppendAttr(&raw_, atts[0], atts[1], std::strlen(atts[1])))
        return NoMemory();
    return CvlXmlCloseStartTag(&raw_) || NoMemory();
  }

  // Runs for each start tag, also inside kept elements, and End takes depth_ down again, so the
  // two must stay paired. The 128th nested element passes and the 129th fails.
  bool CheckTokens(const char* name, const char** atts) {
    if (++depth_ > kMaxDepth) return Fail("Maximum depth exceeded");
    if (std::strlen(name) > kMaxName) return Fail("Maximum name length exceeded");
    for (; atts && *atts; atts += 2) {
      if (std::strlen(atts[0]) > kMaxName) return Fail("Maximum name length exceeded");
      if (std::strlen(atts[1]) > kMaxText) return Fail("Maximum content length exceeded");
    }
    run_ = 0;
    return true;
  }

  void Start(const char* name, const char** atts) {
    if (failed_ || !CheckTokens(name, atts)) return;
    if (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.mode == kRaw) {
        ++top.depth;
        AppendRawStart(name, atts);
        return;
      }
      if (top.mode == kVerbatim) {
        ++top.depth;
        return;
      }
    }
    const char* local = StripPrefix(name);
    if (frames_.empty()) {
      if (result_) return (void)Fail("Could not find element %s in schema", local);
      for (const CvlSchemaParticle* const* r = roots_; *r && !matched_; ++r)
        if (SameName(local, (*r)->name) || SameName(local, (*r)->shortName)) matched_ = *r;
      if (!matched_) return (void)Fail("Could not find element %s in schema", local);
      if (!PushFrame(matched_, matched_->alloc(allocator_), kRoot, nullptr)) return;
    } else {
      Frame& parent = frames_.back();
      if (parent.mode != kComplex) return (void)Fail("Could not find element %s in schema", local);
      if (!MatchChild(parent, local)) return;
    }
    Frame& f = frames_.back();
    // Attributes of a wildcard element go into the kept text and not into the record, so this
    // comes before SetAttributes.
    if (f.particle->wildcard) {
      f.mode = kRaw;
      f.depth = 1;
      CvlStringClear(&raw_);
      AppendRawStart(name, atts);
      return;
    }
    if (!SetAttributes(f, atts)) return;
    if (IsRawContent(f.type)) {
      f.mode = kVerbatim;
      f.depth = 1;
      // Offset of the first byte after the start tag: a tag at offset 10 that is 3 bytes long puts
      // the body at 13.
      f.verbatimStart = static_cast<uint64_t>(XML_GetCurrentByteIndex(parser_)) + XML_GetCurrentByteCount(parser_);
    } else if (ConverterOf(f.type)) {
      f.mode = kSimple;
      // One buffer is enough because a simple element cannot contain another.
      value_.clear();
    } else {
      f.mode = kComplex;
      Level& l = PushLevel(f.value);
      Collect(f.type, &l.children);
    }
  }

  bool Convert(Frame& f, const char* text, size_t length) {
    const CvlSchemaConverter* c = ConverterOf(f.type);
    // convert fills the value and check then tests what was stored, so the order matters.
    if (!c->convert(f.value, text, length)) return Fail("Error in data conversion to string.");
    if (!c->check(f.type, f.value)) return Fail("Validation failure for value of %s", f.particle->name);
    return true;
  }

  void End(const char* name) {
    if (failed_) return;
    --depth_;
    run_ = 0;
    Frame& f = frames_.back();
    if (f.mode == kRaw) {
      if (!CvlXmlAppendEndTag(&raw_, name, nullptr)) return (void)NoMemory();
      if (--f.depth > 0) return;
      if (!Convert(f, CvlStringCStr(&raw_), CvlStringLength(&raw_))) return;
    } else if (f.mode == kVerbatim) {
      if (--f.depth > 0) return;
      const uint64_t end = static_cast<uint64_t>(XML_GetCurrentByteIndex(parser_));
      const uint64_t start = f.verbatimStart;
      // The body ends where the end tag begins: from 13 to 15 gives 2 bytes. The comparison keeps
      // the unsigned subtraction from wrapping.
      if (!Convert(f, text_ + start, end > start ? end - start : 0)) return;
    } else if (f.mode == kSimple) {
      if (!Convert(f, value_.data(), value_.size())) return;
    } else {
      // A required particle missing at the end reads as its default value,
      // unless the caller asked for complete documents.
      if (requireComplete_ && !Complete(f)) return;
      // Groups are ended from the top down to the element's own level, which has no group value to
      // hand over and is only left and dropped.
      while (levelCount_ > f.levelBase + 1)
        if (!EndGroup()) return;
      if (levelCount_ > f.levelBase) {
        if (!Leave(levels_[levelCount_ - 1])) return;
        --levelCount_;
      }
    }
    // The frame is copied and popped before delivery. The value is then freed below whatever the
    // outcome, and an Abort caused by NoMemory no longer sees it.
    Frame done = f;
    frames_.pop_back();
    bool ok = true;
    switch (done.delivery) {
      case kRoot:
        result_ = done.value;
        return;
      case kSingle:
      case kMember:
        ok = done.particle->attach(done.target, done.value);
        done.particle->free(done.value, allocator_);
        break;
      case kItem:
        ok = done.particle->append(done.target, done.value);
        done.particle->freeItem(done.value, allocator_);
        break;
      case kMemberItem:
        ok = done.particle->attach(done.holderItem, done.value);
        done.particle->free(done.value, allocator_);
        ok = ok && done.choice->append(done.target, done.holderItem);
        done.choice->freeItem(done.holderItem, allocator_);
        break;
    }
    if (!ok) NoMemory();
  }

  void Text(const char* s, int length) {
    if (failed_ || frames_.empty()) return;
    Frame& f = frames_.back();
    // expat may split one text over several calls, so the limit is held against the sum: 6000 and
    // then 6000 bytes make 12000 and fail. Tags set the sum back to 0, comments do not.
    run_ += static_cast<size_t>(length);
    // A carried document (a notify's event package: a full roster is far
    // larger than any one text) is bounded by the document's limit only. So
    // is a body kept verbatim: the reader of the document it carries applies
    // the limits of its own texts when it reads it.
    if (run_ > kMaxText && f.type != &CvlSchemaPayloadString && f.mode != kVerbatim)
      return (void)Fail("Maximum content length exceeded");
    // Text in complex content is counted but dropped, and a verbatim body is cut from the input by
    // End.
    if (f.mode == kSimple) {
      value_.append(s, static_cast<size_t>(length));
    } else if (f.mode == kRaw) {
      if (!CvlXmlAppendEscaped(&raw_, s, static_cast<size_t>(length))) NoMemory();
    }
  }

  // No exception may cross expat: the reader's own bookkeeping running out
  // of memory fails the parse like a record that cannot be stored.
  template <typename Step>
  static void Guarded(void* self, Step step) {
    try {
      step(static_cast<Reader*>(self));
    } catch (const std::bad_alloc&) {
      static_cast<Reader*>(self)->NoMemory();
    }
  }
  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    Guarded(self, [&](Reader* r) { r->Start(name, atts); });
  }
  static void XMLCALL OnEnd(void* self, const XML_Char* name) {
    Guarded(self, [&](Reader* r) { r->End(name); });
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int length) {
    Guarded(self, [&](Reader* r) { r->Text(s, length); });
  }
  static void XMLCALL OnComment(void* self, const XML_Char* data) {
    if (std::strlen(data) > kMaxText) static_cast<Reader*>(self)->Fail("Maximum content length exceeded");
  }
  static void XMLCALL OnInstruction(void* self, const XML_Char* target, const XML_Char* data) {
    if (std::strlen(target) > kMaxName) static_cast<Reader*>(self)->Fail("Maximum name length exceeded");
    if (std::strlen(data) > kMaxText) static_cast<Reader*>(self)->Fail("Maximum content length exceeded");
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->Fail("DOCTYPE is not allowed");
  }

  const CvlSchemaParticle* const* roots_;
  CvlAllocator* allocator_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<Level> levels_;
  size_t levelCount_ = 0;
  CvlString raw_;
  std::string value_;
  std::string document_;
  // Start of the current document's bytes. End adds verbatim offsets to it, so the bytes must stay
  // in place while XML_Parse runs.
  const char* text_ = nullptr;
  size_t run_ = 0;
  size_t depth_ = 0;
  uint64_t received_ = 0;
  uint64_t maxDocument_ = kCvlXsdDefaultMaxDocument;
  bool failed_ = false;
  bool requireComplete_ = false;
  std::string error_;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
  void* result_ = nullptr;
  // Needed as long as result_ is set, because it supplies the function that frees it.
  const CvlSchemaParticle* matched_ = nullptr;
};

}  // namespace

// The reader lives on the stack, so a failed parse is cleaned up when it goes out of scope. The
// bytes are not copied: the whole text is passed in one call, so verbatim bodies can be cut from
// it directly.
void* CvlXsdParse(const CvlSchemaParticle* const* roots, const char* text, size_t length, CvlAllocator* allocator,
                  const CvlSchemaParticle** matched, bool requireComplete) {
  if (matched) *matched = nullptr;
  if (!roots || !text || !allocator) return nullptr;
  Reader reader(roots, allocator);
  reader.RequireComplete(requireComplete);
  if (!reader.Begin()) {
    CvlLogFormat(Category(), CVL_LOG_ERROR, "No root element found in schema.");
    return nullptr;
  }
  if (!reader.Feed(text, length, true, false)) return nullptr;
  return reader.TakeResult(matched);
}

struct CvlXsdStreamParser {
  CvlXsdStreamParser(const CvlSchemaParticle* const* roots, CvlAllocator* allocator) : reader(roots, allocator) {}
  Reader reader;
  CvlXsdDocumentCallback onDocument;
  void* user;
};

CvlXsdStreamParser* CvlXsdStreamParserCreate(const CvlSchemaParticle* const* roots, CvlAllocator* allocator,
                                             CvlXsdDocumentCallback onDocument, void* user) {
  if (!roots || !allocator || !onDocument) return nullptr;
  auto* p = new (std::nothrow) CvlXsdStreamParser(roots, allocator);
  if (!p) return nullptr;
  p->onDocument = onDocument;
  p->user = user;
  if (!p->reader.Begin()) {
    delete p;
    return nullptr;
  }
  return p;
}

void CvlXsdStreamParserDestroy(CvlXsdStreamParser* parser) { delete parser; }

void CvlXsdStreamParserSetMaxDocument(CvlXsdStreamParser* parser, uint64_t bytes) {
  // Takes effect from the next piece and holds for later documents too, as Begin leaves the limit
  // alone.
  parser->reader.SetMaxDocument(bytes);
}

bool CvlXsdStreamParserFeed(CvlXsdStreamParser* parser, const char* bytes, size_t length, bool complete,
                            CvlXsdError* error) {
  Reader& r = parser->reader;
  if (!r.Feed(bytes, length, complete, true)) {
    if (error) {
      // Copied out before Begin, which clears the message. A message longer than the field is cut
      // short but stays terminated.
      error->line = r.line();
      error->column = r.column();
      std::snprintf(error->message, sizeof error->message, "%s", r.error().c_str());
    }
    r.Begin();
    return false;
  }
  if (!complete) return true;
  const CvlSchemaParticle* root = nullptr;
  void* record = r.TakeResult(&root);
  // The parser is used again after the callback returns, so the callback must not destroy it. A
  // refusal leaves the return value true, since the document itself was read.
  if (!parser->onDocument(parser->user, root, record))
    CvlLogFormat(Category(), CVL_LOG_ERROR, "In packet callback.");
  root->free(record, r.allocator());
  r.Begin();
  return true;
}
