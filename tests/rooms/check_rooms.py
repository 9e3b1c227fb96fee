#!/usr/bin/env python3
"""Checks that app/'s rooms include each other only downwards.

A room is a folder of app/ (main.cpp and app_delegate.* stand alone at the top). A file
may include its own room and the rooms of lower layers; rooms of one layer may include
each other one way only, never in a cycle. Inside platform/, the Linux backends
(platform/linux/ and its facility folders) are reached only from platform/ itself: the
other rooms go through the seam. A feature plugin's folder (platform/linux/*_plugin/)
includes only itself and the headers of the seam and of the loaders (platform/linux/loaders/), never a
backend, another plugin or another room: a plugin links none of Velta's code. Prints every include that breaks this and exits 1 when there is one.

    check_rooms.py APP_FOLDER
"""
import collections
import os
import re
import sys

# Top to bottom.
LAYERS = [
    ['main'],
    ['app_delegate'],
    ['settings'],
    ['island'],
    ['services'],
    ['activities', 'audio', 'clipboard', 'downloads', 'events', 'hinge', 'lock', 'lyrics', 'music',
     'portal', 'shelf', 'timer', 'voice_notes', 'wallpapers', 'weather'],
    ['design'],
    ['shell'],
    ['animation'],
    ['platform'],
]
LEVEL = {room: i for i, rooms in enumerate(LAYERS) for room in rooms}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(path):
    parts = path.split('/')
    return parts[0].split('.', 1)[0] if len(parts) == 1 else parts[0]


def includes(app):
    files = set()
    for folder, _, names in os.walk(app):
        for name in names:
            if name.endswith(('.h', '.cpp', '.in')):
                files.add(os.path.relpath(os.path.join(folder, name), app))
    for path in sorted(files):
        with open(os.path.join(app, path), encoding='utf-8', errors='replace') as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                named = match.group(1)
                for candidate in (os.path.normpath(os.path.join(os.path.dirname(path), named)), os.path.normpath(named)):
                    if candidate in files:
                        yield path, number, candidate
                        break


BACKENDS = 'platform/linux/'
# The facility folders of platform/linux/; anything else there is a plugin folder.
FACILITIES = {'dbus', 'files', 'loaders', 'pipewire', 'qt', 'system', 'wayland', 'x11'}


def plugin_of(path):
    """The plugin folder holding path (platform/linux/NAME_plugin), or None."""
    if not path.startswith(BACKENDS):
        return None
    rest = path[len(BACKENDS):].split('/')
    return rest[0] if len(rest) > 1 and rest[0] not in FACILITIES else None


def problems(app):
    found = []
    edges = collections.defaultdict(list)
    for path, number, target in includes(app):
        a, b = room_of(path), room_of(target)
        where = f'{path}:{number} includes {target}'
        plugin = plugin_of(path)
        if plugin and plugin_of(target) != plugin and os.path.dirname(target) not in ('platform', 'platform/linux/loaders'):
            found.append(f'{where}: the plugin "{plugin}" links none of Velta\'s code: only its own folder, the seam and its loader')
        if target.startswith(BACKENDS) and a != 'platform':
            found.append(f'{where}: the Linux backends are reached through the platform seam')
        if a == b:
            continue
        if a not in LEVEL or b not in LEVEL:
            found.append(f'{where}: room "{a if a not in LEVEL else b}" has no layer')
        elif LEVEL[b] < LEVEL[a]:
            found.append(f'{where}: "{b}" stands above "{a}"')
        else:
            edges[a, b].append(where)
    graph = collections.defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    # A cycle among rooms of one layer (two rooms including each other is the short one).
    done, on_path = set(), []

    def visit(room):
        on_path.append(room)
        for nxt in sorted(graph[room]):
            if nxt in on_path:
                cycle = on_path[on_path.index(nxt):] + [nxt]
                steps = [edges[x, y][0] for x, y in zip(cycle, cycle[1:])]
                found.append('rooms include each other: ' + ' -> '.join(cycle) + ' (' + '; '.join(steps) + ')')
            elif nxt not in done:
                visit(nxt)
        on_path.pop()
        done.add(room)

    for room in sorted(graph):
        if room not in done:
            visit(room)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = problems(sys.argv[1])
    for problem in found:
        print(problem)
    print(f'rooms: {len(found)} includes against the layers')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
