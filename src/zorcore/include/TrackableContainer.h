// The standard containers with the tracking allocator: built with their name, which becomes
// the tag of every allocation they make, e.g.
//   TrackableStdVector<Entry> s_entries{NamedStdAllocator<Entry>("ZorStatistics/s_entries")};
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NamedStdAllocator.h"

// Gives the standard containers an allocator that carries a name, so their memory is tagged with
// it. Allocators always compare equal, so a move assignment between differently named containers
// takes over the storage without moving elements, and the target keeps its own name. A container
// built without a name uses "NamedStdAllocator/unnamed".
template <class T>
using TrackableStdVector = std::vector<T, NamedStdAllocator<T>>;

template <class T>
using TrackableStdDeque = std::deque<T, NamedStdAllocator<T>>;

// Node-based containers rebind the allocator to their node type; its converting constructor copies
// the name, so nodes keep the tag.
template <class T>
using TrackableStdList = std::list<T, NamedStdAllocator<T>>;

template <class Key, class Compare = std::less<Key>>
using TrackableStdSet = std::set<Key, Compare, NamedStdAllocator<Key>>;

// The allocator's type must match the map's element type exactly, including the const on the key.
template <class Key, class Value, class Compare = std::less<Key>>
using TrackableStdMap =
    std::map<Key, Value, Compare, NamedStdAllocator<std::pair<const Key, Value>>>;

template <class Key, class Value, class Compare = std::less<Key>>
using TrackableStdMultiMap =
    std::multimap<Key, Value, Compare, NamedStdAllocator<std::pair<const Key, Value>>>;

template <class Key, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
using TrackableStdUnorderedSet = std::unordered_set<Key, Hash, Equal, NamedStdAllocator<Key>>;

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
using TrackableStdUnorderedMap =
    std::unordered_map<Key, Value, Hash, Equal, NamedStdAllocator<std::pair<const Key, Value>>>;

using TrackableStdString = std::basic_string<char, std::char_traits<char>, NamedStdAllocator<char>>;
using TrackableStdWString =
    std::basic_string<wchar_t, std::char_traits<wchar_t>, NamedStdAllocator<wchar_t>>;
