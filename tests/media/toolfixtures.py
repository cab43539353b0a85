#!/usr/bin/python3
"""Makes one media file with the real tools and says what the tools read
back from it, for the format parser tests.

usage: toolfixtures.py CASE DIR
Writes DIR/CASE.<ext> (the file), DIR/CASE.expect (one "key<TAB>value" line
per item as the tools report it, in the parser's keys) and, when the file has
a cover, DIR/CASE.cover (its bytes). Prints the file's path. Tags are written
by mutagen, Exif by exiftool, MP4 files by ffmpeg; what is expected is read
back by mutagen, exiftool and ffprobe, never by the code under test.
Run with /usr/bin/python3 (Debian's python3-mutagen)."""
import calendar
import json
import os
import struct
import subprocess
import sys

from mutagen.id3 import APIC, COMM, ID3, TALB, TCON, TIT2, TPE1, TRCK
from mutagen.mp4 import MP4


def run(*args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, **kw).stdout


def cover_jpeg(path, exif=False):
    """A real JPEG from ffmpeg and cjpeg; with exif, an Exif APP1 first and
    no JFIF (so it starts FF D8 FF E1)."""
    ppm = run('ffmpeg', '-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
              'testsrc2=size=96x64', '-frames:v', '1', '-f', 'image2pipe',
              '-vcodec', 'ppm', '-')
    with open(path, 'wb') as f:
        f.write(run('cjpeg', '-quality', '80', input=ppm))
    if exif:
        run('exiftool', '-q', '-overwrite_original', '-JFIF:all=',
            '-Make=Cover', path)
    with open(path, 'rb') as f:
        return f.read()


# ---- ID3 (mutagen writes, mutagen reads) -----------------------------------

def unsync(data):
    """The writer's side of unsynchronisation."""
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        nxt = data[i + 1] if i + 1 < len(data) else None
        if b == 0xff and (nxt is None or nxt == 0 or nxt >= 0xe0):
            out.append(0)
    return bytes(out)


def syncsafe(n):
    return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])


def split_tag(data):
    size = ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    return data[:10], data[10:10 + size], data[10 + size:]


def frames_of(body, version):
    """[(id, flags, content)] of a tag body without padding."""
    out, i = [], 0
    while i + 10 <= len(body) and body[i] != 0:
        fid = body[i:i + 4]
        raw = body[i + 4:i + 8]
        size = (((raw[0] << 21) | (raw[1] << 14) | (raw[2] << 7) | raw[3])
                if version == 4 else struct.unpack('>I', raw)[0])
        out.append((fid, body[i + 8:i + 10], body[i + 10:i + 10 + size]))
        i += 10 + size
    return out


def id3_file(path, case, cover):
    audio = bytes([0xff, 0xfb, 0x90, 0x00]) + bytes((i * 13) & 0xff for i in range(6000))
    with open(path, 'wb') as f:
        f.write(audio)
    tags = ID3()
    title = 'Ünïcode title ' + 'x' * 200
    if case == 'id3_long':
        title = 'long ' * 1100
    tags.add(TIT2(encoding=3, text=title))
    tags.add(TPE1(encoding=3, text='The Artist'))
    tags.add(TALB(encoding=3, text='An Album ' + 'a' * 150))
    tags.add(TCON(encoding=3, text='(17)' if case.startswith('id3_v23') else 'Rock'))
    tags.add(TRCK(encoding=3, text='3/12'))
    tags.add(COMM(encoding=3, lang='eng', desc='note', text='not an identifier'))
    tags.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='front', data=cover))
    version = 3 if case.startswith('id3_v23') else 4
    tags.save(path, v2_version=version, padding=lambda info: 64)

    with open(path, 'rb') as f:
        data = f.read()
    head, body, rest = split_tag(data)
    if case == 'id3_v23_ext':
        # An extended header of 10 bytes: its size (6) leaves out its own
        # four bytes in version 2.3.
        body = struct.pack('>IH', 6, 0) + b'\0' * 4 + body
        head = head[:5] + bytes([head[5] | 0x40])
    elif case == 'id3_v23_unsync':
        # The whole tag after its header, as version 2.3 has it.
        body = unsync(body)
        head = head[:5] + bytes([head[5] | 0x80])
    elif case == 'id3_v24_unsync':
        # Frame by frame, each with a data length indicator too.
        new = b''
        for fid, flags, content in frames_of(body, 4):
            stored = syncsafe(len(content)) + unsync(content)
            f2 = bytes([flags[0], flags[1] | 0x03])
            new += fid + syncsafe(len(stored)) + f2 + stored
        body = new + b'\0' * 64
    elif case == 'id3_v24_tagunsync':
        # The tag's flag alone: in version 2.4 it says every frame is.
        new = b''
        for fid, flags, content in frames_of(body, 4):
            stored = unsync(content)
            new += fid + syncsafe(len(stored)) + flags + stored
        body = new + b'\0' * 64
        head = head[:5] + bytes([head[5] | 0x80])
    data = head[:6] + syncsafe(len(body)) + body + rest
    with open(path, 'wb') as f:
        f.write(data)

    back = ID3(path)
    items = {}
    for key, fid in (('title', 'TIT2'), ('artist', 'TPE1'), ('album', 'TALB'),
                     ('originalTrackNumber', 'TRCK')):
        if fid in back:
            items[key] = back[fid].text[0]
    if 'TCON' in back:
        items['genre'] = back['TCON'].genres[0]
    pics = back.getall('APIC')
    picture = (pics[0].mime, pics[0].data) if pics else None
    if case == 'id3_long':
        # Longer than the parser's carry and across a read boundary: the
        # one item it drops.
        del items['title']
    return items, picture


# ---- Exif (exiftool writes and reads) ---------------------------------------

def segments(jpeg):
    """[(marker, whole segment bytes)] up to the scan, and the rest."""
    out, i = [], 2
    while jpeg[i] == 0xff and jpeg[i + 1] != 0xda:
        n = struct.unpack('>H', jpeg[i + 2:i + 4])[0]
        out.append((jpeg[i + 1], jpeg[i:i + 2 + n]))
        i += 2 + n
    return out, jpeg[i:]


def exif_file(path, case):
    cover_jpeg(path)
    args = ['exiftool', '-q', '-overwrite_original', '-Make=Canon',
            '-Model=' + ('M1' if case == 'exif_short' else 'Canon EOS 5D Mark IV'),
            '-DateTimeOriginal=2011:07:04 12:30:00',
            '-GPSLatitude=40.446195', '-GPSLatitudeRef=N',
            '-GPSLongitude=79.982195', '-GPSLongitudeRef=W']
    if case == 'exif_be':
        args.append('-ExifByteOrder=Big-endian')
    if case == 'exif_xmp_first':
        args.append('-XMP-dc:Description=' + 'd' * 6000)
    run(*(args + [path]))
    if case == 'exif_xmp_first':
        with open(path, 'rb') as f:
            jpeg = f.read()
        segs, rest = segments(jpeg)
        xmp = [s for m, s in segs if m == 0xe1 and s[4:8] == b'http']
        others = [s for m, s in segs if not (m == 0xe1 and s[4:8] == b'http')]
        assert xmp, 'no XMP segment'
        with open(path, 'wb') as f:
            f.write(b'\xff\xd8' + b''.join(xmp + others) + rest)

    tags = json.loads(run('exiftool', '-j', '-n', '-EXIF:Make', '-EXIF:Model',
                          '-EXIF:DateTimeOriginal', '-Composite:GPSLatitude',
                          '-Composite:GPSLongitude', path))[0]
    items = {'EXIF-Make': tags['Make'], 'EXIF-Model': tags['Model']}
    d = tags['DateTimeOriginal']
    t = calendar.timegm((int(d[0:4]), int(d[5:7]), int(d[8:10]),
                         int(d[11:13]), int(d[14:16]), int(d[17:19])))
    items['EXIF-DateTimeOriginal'] = '%d' % (t * 1000)
    items['EXIF-GPSCoordinates'] = '%f,%f' % (tags['GPSLatitude'], tags['GPSLongitude'])
    return items, None


# ---- MP4 (ffmpeg writes, mutagen and ffprobe read) ---------------------------

def mp4_file(path, case, cover):
    cmd = ['ffmpeg', '-nostdin', '-loglevel', 'error', '-y']
    if case.startswith('mp4_video'):
        cmd += ['-f', 'lavfi', '-i', 'testsrc=duration=1:size=64x48:rate=5',
                '-c:v', 'libx264']
    else:
        cmd += ['-f', 'lavfi', '-i', 'sine=duration=1', '-i', 'cover.jpg',
                '-map', '0', '-map', '1', '-c:a', 'aac', '-c:v', 'copy',
                '-disposition:v', 'attached_pic',
                '-metadata', 'title=A Title ' + 't' * 120,
                '-metadata', 'artist=The Artist', '-metadata', 'album=An Album',
                '-metadata', 'genre=Rock', '-metadata', 'track=3/12']
    if case in ('mp4_audio', 'mp4_video_dated'):
        cmd += ['-metadata', 'creation_time=2018-01-28T16:00:00Z']
    run(*(cmd + ['-f', 'mp4', path]), cwd=os.path.dirname(path))

    items = {}
    tags = MP4(path).tags or {}
    for key, atom in (('title', '\xa9nam'), ('artist', '\xa9ART'),
                      ('album', '\xa9alb'), ('genre', '\xa9gen')):
        if atom in tags:
            items[key] = tags[atom][0]
    if 'trkn' in tags:
        items['originalTrackNumber'] = '%d/%d' % tags['trkn'][0]
    picture = None
    if 'covr' in tags:
        c = tags['covr'][0]
        picture = ('image/png' if c.imageformat == c.FORMAT_PNG else 'image/jpeg', bytes(c))
    probe = json.loads(run('ffprobe', '-v', 'error', '-show_entries',
                           'format_tags=creation_time', '-of', 'json', path))
    created = probe.get('format', {}).get('tags', {}).get('creation_time')
    if created:
        t = calendar.timegm((int(created[0:4]), int(created[5:7]), int(created[8:10]),
                             int(created[11:13]), int(created[14:16]), int(created[17:19])))
        items['EXIF-DateTimeOriginal'] = '%d' % (t * 1000)
    return items, picture


def main():
    case, out_dir = sys.argv[1], sys.argv[2]
    cover = cover_jpeg(os.path.join(out_dir, 'cover.jpg'),
                       exif=case in ('mp4_audio_exifcover', 'id3_v24_unsync', 'id3_v24_tagunsync'))
    if case.startswith('id3'):
        path = os.path.join(out_dir, case + '.mp3')
        items, picture = id3_file(path, case, cover)
    elif case.startswith('exif'):
        path = os.path.join(out_dir, case + '.jpg')
        items, picture = exif_file(path, case)
    else:
        path = os.path.join(out_dir, case + '.mp4')
        items, picture = mp4_file(path, case, cover)
    base = os.path.join(out_dir, case)
    with open(base + '.expect', 'w', encoding='utf-8') as f:
        for k, v in sorted(items.items()):
            f.write('%s\t%s\n' % (k, v))
        if picture:
            f.write('xze-tn\t%s\n' % picture[0])
    if picture:
        with open(base + '.cover', 'wb') as f:
            f.write(picture[1])
    print(path)


main()
