"""A WebRTC peer on aiortc for the interoperability tests, spoken to in JSON lines.

The test writes one "config" message first: the peer's "role" ("offerer" or "answerer").
The offerer says its "description" (type and text, its candidates inside) and then takes the
test's; the answerer takes the test's first. The test's description comes with its "candidate"
messages and an "end" marker; the peer adds the candidates under its own transceiver's mid
before its ICE starts, since aioice fails at once on an empty check list.

The peer sends a 440 Hz tone from an audio track of its own. It says "track" when the remote
track arrives, "state" whenever its connection state changes and "dtls" whenever its DTLS
transport's does; when the test's side closes the DTLS session it closes its connection. On
"report" it says what it received (the dominant frequency and level of the last half second,
the frames decoded), its DTLS transport's state, SRTP profile and the fingerprint of the
certificate it was shown, and whether the test's sender and receiver reports reached it; the
SSRC of the test's RTP and of its sender reports, and how far the time each sender report
carries lay from the moment it was first seen (the statistics are read every 10 ms). A
description it refuses it answers with "refused". It closes and ends when its input ends.
"""

import asyncio
import fractions
import json
import sys
import time

import aioice.ice
import numpy
from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import candidate_from_sdp
from av import AudioFrame
# pyOpenSSL has no call for the SRTP profile a handshake chose; its OpenSSL binding has.
from OpenSSL._util import ffi
from OpenSSL._util import lib as openssl

RATE = 48000
FRAME = 960  # 20 ms
WINDOW = RATE // 2  # the last half second is what a report looks at


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def open_input():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    return reader


async def hear(reader):
    line = await reader.readline()
    return json.loads(line) if line else None


class ToneTrack(MediaStreamTrack):
    """A 440 Hz sine, mono at 48 kHz, one 20 ms frame every 20 ms."""

    kind = "audio"

    def __init__(self):
        super().__init__()
        self.sample = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        wait = self.start + self.sample / RATE - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        times = (self.sample + numpy.arange(FRAME)) / RATE
        pcm = (12000 * numpy.sin(2 * numpy.pi * 440 * times)).astype(numpy.int16)
        frame = AudioFrame(format="s16", layout="mono", samples=FRAME)
        frame.planes[0].update(pcm.tobytes())
        frame.sample_rate = RATE
        frame.pts = self.sample
        frame.time_base = fractions.Fraction(1, RATE)
        self.sample += FRAME
        return frame


class Received:
    """The first channel of what the remote track decodes to, the last half second kept."""

    def __init__(self):
        self.pcm = numpy.zeros(0, dtype=numpy.float64)
        self.frames = 0

    async def pull(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            channels = len(frame.layout.channels)
            samples = frame.to_ndarray().reshape(-1)[::channels] / 32768.0
            self.pcm = numpy.concatenate([self.pcm, samples])[-WINDOW:]
            self.frames += 1

    def frequency(self):
        if len(self.pcm) < WINDOW:
            return 0.0
        # Zero-padded to 1 Hz bins.
        spectrum = numpy.abs(numpy.fft.rfft(self.pcm * numpy.hanning(len(self.pcm)), n=RATE))
        return float(numpy.argmax(spectrum[1:]) + 1)

    def level(self):
        return float(numpy.sqrt(numpy.mean(self.pcm**2))) if len(self.pcm) else 0.0


def dtls_facts(pc):
    """The DTLS transport's state, the SRTP profile its handshake chose and the sha-256
    fingerprint of the certificate the other side presented."""
    transceivers = pc.getTransceivers()
    if not transceivers:
        return {}
    dtls = transceivers[0].sender.transport
    facts = {"dtls_state": dtls.state, "profile": "", "remote_fingerprint": ""}
    if dtls.state == "connected":
        profile = openssl.SSL_get_selected_srtp_profile(dtls.ssl._ssl)
        facts["profile"] = ffi.string(profile.name).decode() if profile != ffi.NULL else ""
        facts["remote_fingerprint"] = dtls.ssl.get_peer_certificate().digest("sha256").decode()
    return facts


class SenderReports:
    """Watches the statistics for the test's sender reports: the SSRC that its RTP and its
    reports came from, and the largest distance in milliseconds between a report's own time and
    the moment it was first seen."""

    def __init__(self):
        self.rtp_ssrc = 0
        self.report_ssrc = 0
        self.reports = 0
        self.largest_lag_ms = 0.0
        self.last_time = None

    async def watch(self, pc):
        while True:
            for entry in (await pc.getStats()).values():
                if entry.type == "inbound-rtp":
                    self.rtp_ssrc = entry.ssrc
                elif entry.type == "remote-outbound-rtp":
                    if entry.remoteTimestamp == self.last_time:
                        continue
                    self.last_time = entry.remoteTimestamp
                    lag_ms = (time.time() - entry.remoteTimestamp.timestamp()) * 1000
                    self.report_ssrc = entry.ssrc
                    self.reports += 1
                    self.largest_lag_ms = max(self.largest_lag_ms, abs(lag_ms))
            await asyncio.sleep(0.01)


async def report_types(pc):
    stats = await pc.getStats()
    return {entry.type for entry in stats.values()}


async def take_remote(reader):
    """The test's description and its candidates, up to its end marker."""
    description = None
    candidates = []
    while True:
        message = await hear(reader)
        if message is None:
            return None, []
        if message["type"] == "description":
            description = RTCSessionDescription(sdp=message["sdp"], type=message["sdp_type"])
        elif message["type"] == "candidate":
            text = message["candidate"]
            candidates.append(candidate_from_sdp(text.removeprefix("candidate:")))
        elif message["type"] == "end":
            return description, candidates


async def add_candidates(pc, candidates, mid):
    # The test's candidates carry the mid "" of its own side; aiortc files a candidate under the
    # transceiver its mid names.
    for candidate in candidates:
        candidate.sdpMid = mid
        await pc.addIceCandidate(candidate)


def say_description(pc):
    say(
        type="description",
        sdp_type=pc.localDescription.type,
        sdp=pc.localDescription.sdp,
    )


async def main():
    # aioice leaves the loopback addresses out of its host addresses; the tests run on them.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    reader = await open_input()
    config = await hear(reader)
    pc = RTCPeerConnection()
    received = Received()
    sender_reports = SenderReports()
    pulls = [asyncio.ensure_future(sender_reports.watch(pc))]

    @pc.on("connectionstatechange")
    def on_state():
        say(type="state", state=pc.connectionState)

    @pc.on("track")
    def on_track(track):
        say(type="track", kind=track.kind)
        pulls.append(asyncio.ensure_future(received.pull(track)))

    pc.addTrack(ToneTrack())
    dtls = pc.getTransceivers()[0].sender.transport

    @dtls.on("statechange")
    def on_dtls_state():
        say(type="dtls", state=dtls.state)
        # The other side's close_notify ends aiortc's DTLS transport but leaves its connection
        # state as it was; the call is over, so the connection closes too.
        if dtls.state == "closed" and pc.connectionState != "closed":
            asyncio.ensure_future(pc.close())

    try:
        if config["role"] == "offerer":
            await pc.setLocalDescription(await pc.createOffer())
            say_description(pc)
            answer, candidates = await take_remote(reader)
            if answer is None:
                return
            await add_candidates(pc, candidates, pc.getTransceivers()[0].mid)
            await pc.setRemoteDescription(answer)
        else:
            offer, candidates = await take_remote(reader)
            if offer is None:
                return
            await pc.setRemoteDescription(offer)
            await add_candidates(pc, candidates, pc.getTransceivers()[0].mid)
            await pc.setLocalDescription(await pc.createAnswer())
            say_description(pc)
    except Exception as error:  # a description aiortc refuses ends the call with its reason
        print("refused:", repr(error), file=sys.stderr)
        say(type="refused", error=f"{type(error).__name__}: {error}")
        await pc.close()
        return

    while True:
        message = await hear(reader)
        if message is None:
            break
        if message["type"] == "report":
            types = await report_types(pc)
            say(
                type="report",
                frequency=received.frequency(),
                level=received.level(),
                frames=received.frames,
                state=pc.connectionState,
                receiver_reports=("remote-inbound-rtp" in types),
                sender_reports=("remote-outbound-rtp" in types),
                rtp_ssrc=sender_reports.rtp_ssrc,
                sender_report_ssrc=sender_reports.report_ssrc,
                sender_report_count=sender_reports.reports,
                sender_report_lag_ms=sender_reports.largest_lag_ms,
                **dtls_facts(pc),
            )
    await pc.close()
    for pull in pulls:
        pull.cancel()


if __name__ == "__main__":
    asyncio.run(main())
