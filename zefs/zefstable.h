/* The drive's flat hash tables: a set of small entries (a node pointer, a
 * file-cache position, a name's child) each found by a key the entry
 * itself reaches, for the file index, the file cache's index and each
 * folder's names in the name cache, which hold an entry for every file
 * the drive knows.
 *
 * A node-based table (std::unordered_set) costs an allocation of 32 bytes
 * and a bucket word for every entry. This one keeps the entries in one
 * array with a control byte each, at most 7/8 full: an entry of 8 bytes
 * costs 9 bytes a place, 10 to 21 an entry with the places left free.
 *
 * Open addressing with linear probing. A place's control byte is 0 when
 * the place is free, else 0x80 with the top 7 bits of its entry's hash, so
 * that a look-up reads an entry's key only when those bits match. An entry
 * is taken out by moving the entries of its run back (no tombstones): a
 * look-up stops at the first free place, and erasing leaves no dead
 * places to fill the table. Probe runs stay short only under a hash whose
 * low bits a peer cannot choose: the keys that come from the service are
 * hashed keyed (ZeFSFileKeyHash).
 *
 * Traits say what an entry is found by:
 *   using Key = ...;                       compared with ==
 *   static size_t hash(const Key &k);
 *   static const Key &keyOf(const Entry &e);  (or Key by value)
 *   static constexpr size_t kMinPlaces = ...; optional: the places a
 *                                         table allocates first, a power
 *                                         of two of at least 8 (else
 *                                         ZEFS_TABLE_MIN)
 * An entry's key must not change while it is in the table: taking out
 * another entry rereads the keys of the entries after it. Entry is
 * default-constructible and movable; a default entry holds nothing (the
 * free places hold one).
 *
 * Memory: growing allocates like the standard containers (operator new,
 * which throws on exhaustion, as they do). Pointers that find answers are
 * valid until the next put or erase.
 *
 * Threads: none of its own; whoever holds a table guards it (the app lock
 * for the drive's). */
#ifndef ZEFS_ZEFSTABLE_H
#define ZEFS_ZEFSTABLE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <utility>

/* Places a table allocates first, unless its traits say otherwise. */
#define ZEFS_TABLE_MIN 16

template <typename Entry, typename Traits> class ZeFSTable {
public:
    using Key = typename Traits::Key;

    ZeFSTable() = default;
    ZeFSTable(const ZeFSTable &) = delete;
    ZeFSTable &operator=(const ZeFSTable &) = delete;
    ZeFSTable(ZeFSTable &&o) noexcept { *this = std::move(o); }
    ZeFSTable &operator=(ZeFSTable &&o) noexcept
    {
        if (this != &o) {
            slots_ = std::move(o.slots_);
            ctrl_ = std::move(o.ctrl_);
            mask_ = o.mask_;
            size_ = o.size_;
            o.mask_ = 0;
            o.size_ = 0;
        }
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /* Places allocated (0 before the first put). */
    size_t capacity() const { return ctrl_ ? mask_ + 1 : 0; }

    /* The entry of `k`, or NULL. */
    Entry *find(const Key &k)
    {
        if (!size_)
            return nullptr;
        size_t h = Traits::hash(k);
        uint8_t tag = tagOf(h);
        for (size_t i = h & mask_; ctrl_[i]; i = (i + 1) & mask_)
            if (ctrl_[i] == tag && Traits::keyOf(slots_[i]) == k)
                return &slots_[i];
        return nullptr;
    }
    bool contains(const Key &k) { return find(k) != nullptr; }

    /* Puts `e` in, in place of the entry of its key if there is one; that
     * entry is released once the table holds `e`. */
    void put(Entry e)
    {
        if (Entry *at = find(Traits::keyOf(e))) {
            std::swap(*at, e); /* the replaced entry goes with `e` */
            return;
        }
        if (size_ + 1 > capacity() - capacity() / 8)
            grow();
        place(std::move(e));
        size_++;
    }

    /* Takes out the entry at `at` (an answer of find) and hands it to the
     * caller: the table is whole again by then, so the entry's release may
     * use the table. */
    Entry take(Entry *at)
    {
        Entry gone = std::move(*at);
        size_t hole = (size_t)(at - slots_.get());
        for (size_t j = (hole + 1) & mask_; ctrl_[j]; j = (j + 1) & mask_) {
            /* The entry at j may fill the hole when the hole lies in its
             * probe run: between its home place and j. */
            size_t home = Traits::hash(Traits::keyOf(slots_[j])) & mask_;
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = std::move(slots_[j]);
                ctrl_[hole] = ctrl_[j];
                hole = j;
            }
        }
        ctrl_[hole] = 0;
        slots_[hole] = Entry();
        size_--;
        return gone;
    }
    /* take, the entry released at once. */
    void erase(Entry *at) { take(at); }
    /* Takes out the entry of `k`: whether there was one. */
    bool erase(const Key &k)
    {
        Entry *at = find(k);
        if (!at)
            return false;
        erase(at);
        return true;
    }

    /* Calls f(entry) for each entry, in no particular order; f must not
     * put or erase. */
    template <typename F> void forEach(F f) const
    {
        for (size_t i = 0; size_ && i <= mask_; i++)
            if (ctrl_[i])
                f(slots_[i]);
    }

    /* Releases every entry and the places. */
    void clear()
    {
        ZeFSTable gone(std::move(*this));
    }

private:
    /* At least 8: at most 7/8 of the places hold entries, so a look-up
     * always meets a free place. */
    static constexpr size_t minPlaces()
    {
        if constexpr (requires { Traits::kMinPlaces; })
            return Traits::kMinPlaces;
        else
            return ZEFS_TABLE_MIN;
    }
    static uint8_t tagOf(size_t h) { return (uint8_t)(0x80 | (h >> (sizeof(size_t) * 8 - 7))); }

    /* Puts an entry whose key is not in the table in the first free place
     * of its run; there is one. */
    void place(Entry &&e)
    {
        size_t h = Traits::hash(Traits::keyOf(e));
        size_t i = h & mask_;
        while (ctrl_[i])
            i = (i + 1) & mask_;
        slots_[i] = std::move(e);
        ctrl_[i] = tagOf(h);
    }

    /* Twice the places (minPlaces() at first), every entry put again. */
    void grow()
    {
        static_assert(minPlaces() >= 8 && (minPlaces() & (minPlaces() - 1)) == 0,
                      "a table starts with a power of two of at least 8 places");
        size_t n = capacity() ? capacity() * 2 : minPlaces();
        std::unique_ptr<Entry[]> slots(new Entry[n]);
        std::unique_ptr<uint8_t[]> ctrl(new uint8_t[n]());
        std::swap(slots, slots_);
        std::swap(ctrl, ctrl_);
        size_t old = mask_ + 1;
        mask_ = n - 1;
        for (size_t i = 0; ctrl && i < old; i++)
            if (ctrl[i])
                place(std::move(slots[i]));
    }

    std::unique_ptr<Entry[]> slots_;
    std::unique_ptr<uint8_t[]> ctrl_; /* 0: free; else 0x80 | 7 bits of the hash */
    size_t mask_ = 0;                 /* places - 1 */
    size_t size_ = 0;
};

#endif
