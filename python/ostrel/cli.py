"""The `ostrel` command line: subcommands, help texts and error reporting."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import click

from ostrel.errors import UserError

CONTEXT = {"help_option_names": ["-h", "--help"], "max_content_width": 100}


# Library modules whose log lines only repeat an error the command reports
# itself in its one line (a configuration that does not load or validate);
# silenced for the commands that report them, unless -v asks for more.
_REPORTED_ERRORS = {
    "record": ("kestin_client::kestin_config", "ostrel_recorder::recorder_config"),
    "replay-peaks": ("kestin_client::kestin_config", "ostrel_recorder::recorder_config"),
}


def _init_logging(verbose: int, command: str | None = None) -> None:
    """The library's log lines go to standard error; by default only its
    warnings (a truncated recording, skipped entries), -v for info, -vv debug."""
    import ostrel_api

    level = {0: "warn", 1: "info"}.get(verbose, "debug")
    if verbose == 0:
        level = ",".join([level, *(f"{target}=off" for target in _REPORTED_ERRORS.get(command, ()))])
    # The level is read once, when the logger is installed; the variable is
    # put back afterwards so that programs this process starts (the
    # simulator) keep the caller's setting.
    previous = os.environ.get("OSTREL_LOG")
    if previous is None:
        os.environ["OSTREL_LOG"] = level
    try:
        ostrel_api.init_ostrel_logging()
    except RuntimeError:
        pass  # already installed in this process (tests run several commands)
    finally:
        if previous is None:
            os.environ.pop("OSTREL_LOG", None)


@click.group(context_settings=CONTEXT)
@click.version_option(package_name="ostrel_api", prog_name="ostrel", message="%(prog)s %(version)s")
@click.option("-v", "--verbose", count=True, help="More library log lines on standard error (-vv: debug).")
def cli(verbose: int) -> None:
    """Record, inspect, play, convert and view Kestin LiDAR recordings (.ostl).

    \b
    Examples:
      ostrel info run.ostl                  what a recording holds
      ostrel play run.ostl --rate 2 --loop  replay at twice real time, forever
      ostrel convert run.ostl --to parquet  one Parquet file per recording
      ostrel viz run.ostl -o run.png        Doppler-coloured renders
      ostrel sim --fps 20                   a simulated sensor on loopback
      ostrel replay-peaks capture.ostl      a raw peak capture through the pipeline

    Shell completion (bash): eval "$(_OSTREL_COMPLETE=bash_source ostrel)"
    (zsh: zsh_source, fish: fish_source).
    """
    _init_logging(verbose, click.get_current_context().invoked_subcommand)


# ----------------------------------------------------------------------- info

@cli.command(context_settings=CONTEXT)
@click.argument("files", nargs=-1, required=True, type=click.Path())
@click.option("--json", "as_json", is_flag=True, help="One JSON document (a list, one object per file).")
def info(files: tuple[str, ...], as_json: bool) -> None:
    """What recordings hold: frames, duration, device, software version,
    sensor-state timeline (SDL state, frame rate, field of view), time-sync
    quality, dropped ramps and points per frame.

    \b
    Examples:
      ostrel info run.ostl
      ostrel info logs/*.ostl --json | jq '.[].frames'
    """
    from ostrel.info import format_text, summarise
    from ostrel.recordings import expand_inputs

    summaries = [summarise(path) for path in expand_inputs(list(files))]
    if as_json:
        click.echo(json.dumps(summaries, indent=2))
    else:
        click.echo("\n\n".join(format_text(s) for s in summaries))


# ----------------------------------------------------------------------- play

@cli.command(context_settings=CONTEXT)
@click.argument("file", type=click.Path())
@click.option("--rate", type=click.FloatRange(min=0.0), default=1.0, show_default=True,
              help="Speed against real time; 0 plays as fast as the file reads.")
@click.option("--loop", is_flag=True, help="Start over at the end (stop with Ctrl+C or --max-frames).")
@click.option("--max-frames", type=click.IntRange(min=1), help="Stop after this many frames.")
@click.option("--keep-invalid", is_flag=True, help="Count dropped points too (drop_reason other than 1).")
@click.option("-q", "--quiet", is_flag=True, help="No live status line, only the summary.")
def play(file: str, rate: float, loop: bool, max_frames: int | None, keep_invalid: bool, quiet: bool) -> None:
    """Replay a recording paced to its own timestamps, then print a summary.

    \b
    Examples:
      ostrel play run.ostl
      ostrel play run.ostl --rate 0           as fast as possible
      ostrel play run.ostl --loop --rate 0.5  half speed, over and over
    """
    from ostrel.play import play as run
    from ostrel.progress import status_line

    with status_line(disabled=quiet) as show:
        def on_frame(frame, summary):
            show(f"frame {summary.frames}  index {frame.frame_index}  {frame.n_valid_points}/{frame.n_points} "
                 f"valid points  pass {summary.passes}  {summary.wall_s:.1f} s")

        summary = run(file, rate=rate, loop=loop, max_frames=max_frames, keep_invalid=keep_invalid,
                      on_frame=on_frame)
    click.echo(summary.text(file, rate))


# -------------------------------------------------------------------- convert

@cli.command(context_settings=CONTEXT)
@click.argument("inputs", nargs=-1, required=True, type=click.Path())
@click.option("--to", "fmt", required=True, type=click.Choice(["ply", "pcd", "las", "csv", "parquet", "mcap"]),
              help="Output format.")
@click.option("-o", "--output", "out_dir", type=click.Path(file_okay=False),
              help="Output directory (default: beside each recording).")
@click.option("--overwrite", is_flag=True, help="Replace outputs that already exist.")
@click.option("--valid-only", is_flag=True, help="Leave out dropped points (default: keep every point "
                                                 "with its drop_reason).")
@click.option("--workers", type=click.IntRange(min=1),
              help="Convert on a local Dask cluster of this many worker processes, one task per "
                   "recording (the default for a directory: 2).")
@click.option("--scheduler", metavar="ADDRESS",
              help="Convert on an existing Dask cluster (e.g. tcp://10.0.0.5:8786); its workers need "
                   "ostrel installed and the files at the same paths.")
@click.option("-q", "--quiet", is_flag=True, help="No progress display.")
def convert(inputs: tuple[str, ...], fmt: str, out_dir: str | None, overwrite: bool, valid_only: bool,
            workers: int | None, scheduler: str | None, quiet: bool) -> None:
    """Convert recordings, or every .ostl recording in a directory.

    Every format keeps x, y, z with range, azimuth, elevation, doppler_mps,
    snr, calibrated_reflectance, timestamp_nanosecs, the scan-grid indices,
    drop_reason, combine_method and user_data per point. PLY, PCD and LAS
    write a directory per recording with one file per frame; CSV and Parquet
    one file per recording with recording, frame, frame_index and
    frame_timestamp_ns columns; MCAP one foxglove.PointCloud message per frame
    on /ostrel/points with the sensor state on /ostrel/sensor_state.

    \b
    Examples:
      ostrel convert run.ostl --to ply -o out/
      ostrel convert run.ostl --to mcap       then open run.mcap in Foxglove
      ostrel convert fleet/ --to parquet -o dataset/ --workers 8
      ostrel convert fleet/ --to parquet -o dataset/ --scheduler tcp://head:8786
    """
    from ostrel.recordings import expand_inputs

    recordings = expand_inputs(list(inputs))
    has_directory = any(Path(p).is_dir() for p in inputs)
    targets = _plan_outputs(recordings, fmt, out_dir)
    use_dask = workers is not None or scheduler is not None or has_directory
    if workers is not None and scheduler is not None:
        raise UserError("--workers starts a local cluster and --scheduler uses an existing one: give one of them")
    keep_invalid = not valid_only
    if use_dask:
        from ostrel.batch import convert_on_dask

        results = convert_on_dask(recordings, fmt, targets, workers=workers or 2, scheduler=scheduler,
                                  overwrite=overwrite, keep_invalid=keep_invalid, quiet=quiet)
    else:
        from ostrel.export import convert_recording
        from ostrel.progress import frame_progress

        results = []
        with frame_progress(disabled=quiet) as progress:
            for recording, target_dir in zip(recordings, targets):
                advance = progress.task(recording.name)
                results.append(convert_recording(recording, fmt, target_dir, overwrite=overwrite,
                                                 keep_invalid=keep_invalid, progress=advance))
    for result in results:
        click.echo(f"{result['recording']} -> {result['output']} ({result['frames']} frames, "
                   f"{result['points']} points)")


def _plan_outputs(recordings: list[Path], fmt: str, out_dir: str | None) -> list[Path]:
    """The output directory of each recording; refuses two recordings that
    would write to the same output."""
    from ostrel.export import output_path

    targets = [Path(out_dir) if out_dir else r.parent for r in recordings]
    seen: dict[Path, Path] = {}
    for recording, target in zip(recordings, targets):
        out = output_path(recording, fmt, target).resolve()
        if out in seen:
            raise UserError(f"{seen[out]} and {recording} would both write {out}")
        seen[out] = recording
    return targets


# ------------------------------------------------------------------------ viz

def _parse_size(ctx, param, value: str) -> tuple[int, int]:
    try:
        width, height = (int(v) for v in value.lower().split("x"))
    except ValueError:
        raise click.BadParameter(f"'{value}' is not WIDTHxHEIGHT, e.g. 1024x768") from None
    if not (160 <= width <= 8192 and 160 <= height <= 8192):
        raise click.BadParameter("each side must be 160 to 8192 pixels")
    return width, height


@cli.command(context_settings=CONTEXT)
@click.argument("file", type=click.Path(), required=False)
@click.option("--frame", "frame_number", type=click.IntRange(min=0), default=0, show_default=True,
              help="Which frame to render (0 is the first in the file).")
@click.option("--view", type=click.Choice(["bev", "range", "both"]), default="both", show_default=True,
              help="Bird's-eye view, range image, or both (two files).")
@click.option("--size", default="1024x768", show_default=True, callback=_parse_size, help="Image size WIDTHxHEIGHT.")
@click.option("--vmax", type=click.FloatRange(min=0.0, min_open=True),
              help="Doppler at the ends of the colour scale, m/s (default: fits the frame).")
@click.option("-o", "--output", type=click.Path(dir_okay=False),
              help="PNG file (default: FILE's name with _frameN_VIEW.png, in the current directory).")
@click.option("--serve", is_flag=True, help="Instead of PNGs, a live Foxglove view over WebSocket.")
@click.option("--host", default="127.0.0.1", show_default=True, help="--serve: address to listen on.")
@click.option("--port", type=click.IntRange(0, 65535), default=8765, show_default=True,
              help="--serve: port (0 picks a free one; the address is printed).")
@click.option("--rate", type=click.FloatRange(min=0.0), default=1.0, show_default=True,
              help="--serve: replay speed against real time (0: as fast as it reads).")
@click.option("--loop", is_flag=True, help="--serve: replay the recording over and over.")
@click.option("--sim", "use_sim", is_flag=True, help="--serve: frames from a simulator started on loopback.")
@click.option("--live", "live_config", type=click.Path(dir_okay=False),
              help="--serve: frames from a sensor, with this JSON client configuration.")
@click.option("--max-frames", type=click.IntRange(min=1), help="--serve: stop after this many frames.")
def viz(file, frame_number, view, size, vmax, output, serve, host, port, rate, loop, use_sim, live_config,
        max_frames) -> None:
    """The visualizer: Doppler-coloured PNG renders of a frame, or (--serve) a
    live view for Foxglove from a recording, the simulator or a sensor.

    Colours run from blue (approaching) through light grey (at rest) to red
    (receding), centred on 0 m/s, with the scale printed in m/s.

    \b
    Examples:
      ostrel viz run.ostl                          run_frame0_bev.png, run_frame0_range.png
      ostrel viz run.ostl --frame 10 --view bev -o top.png --vmax 5
      ostrel viz run.ostl --serve --loop           then connect Foxglove to ws://127.0.0.1:8765
      ostrel viz --serve --sim                     a simulated sensor, live
    """
    sources = [bool(file), use_sim, bool(live_config)]
    if serve:
        if sum(sources) != 1:
            raise UserError("--serve needs exactly one source: a recording FILE, --sim or --live CONFIG")
        from ostrel.serve import serve as run_server

        run_server(file=file, use_sim=use_sim, live_config=live_config, host=host, port=port, rate=rate,
                   loop=loop, max_frames=max_frames)
        return
    if not file:
        raise UserError("give a recording FILE to render (or --serve for a live view)")
    if use_sim or live_config:
        raise UserError("--sim and --live go with --serve; PNG renders come from a recording")
    from ostrel.render import VIEWS
    from ostrel.recordings import iter_frames, open_playback, recording_name

    playback = open_playback(file, keep_invalid_points=True)
    chosen, held = None, 0
    with playback:
        for frame in iter_frames(playback, file):
            if held == frame_number:
                chosen = frame
                break
            held += 1
    if chosen is None:
        raise UserError(f"{file} has no frame {frame_number} (it holds {held})")
    views = ["bev", "range"] if view == "both" else [view]
    for name in views:
        if output and len(views) == 1:
            target = Path(output)
        elif output:
            target = Path(output).with_name(f"{Path(output).stem}_{name}{Path(output).suffix or '.png'}")
        else:
            target = Path(f"{recording_name(file)}_frame{frame_number}_{name}.png")
        image = VIEWS[name](chosen, size, vmax)
        try:
            image.save(target, format="PNG")
        except OSError as error:
            raise UserError(f"cannot write {target}: {error.strerror or error}") from None
        click.echo(f"{target} ({name}, {size[0]}x{size[1]}, frame {frame_number})")


# ------------------------------------------------------------------------ sim

@cli.command(context_settings={**CONTEXT, "ignore_unknown_options": True, "allow_extra_args": True})
@click.option("--options", "show_options", is_flag=True, help="List the simulator's own options and exit.")
@click.argument("arguments", nargs=-1, type=click.UNPROCESSED)
def sim(show_options: bool, arguments: tuple[str, ...]) -> None:
    """Run the software sensor simulator (kestin-sim) in the foreground.

    Every option after `sim` goes to the simulator: it streams heartbeats and
    peaks of a simulated scene to --data-dest (127.0.0.1:5678 by default) and
    serves the register interface on --register-bind (127.0.0.1:1234) until
    Ctrl+C or --duration. `ostrel sim --options` lists them all.

    \b
    Examples:
      ostrel sim
      ostrel sim --fps 20 --hfov 30 --duration 60
      ostrel sim --data-dest 127.0.0.1:6000 --register-bind 127.0.0.1:6001 --loss 0.01
    """
    from ostrel.sim import run_simulator

    sys.exit(run_simulator(["--help"] if show_options else list(arguments)))


# --------------------------------------------------------------------- record

@cli.command(context_settings=CONTEXT)
@click.option("-o", "--output", required=True, type=click.Path(dir_okay=False),
              help="Recording file, ending in .ostl.")
@click.option("--sim", "use_sim", is_flag=True, help="Record from a simulator started on loopback.")
@click.option("--sim-arg", "sim_args", multiple=True, metavar="ARG",
              help="With --sim: an option for the simulator (repeat it), e.g. --sim-arg=--fps=20.")
@click.option("--config", "config_path", type=click.Path(dir_okay=False), help="Client configuration (JSON).")
@click.option("--sensor", metavar="IP:PORT", help="The sensor's register interface (e.g. 192.168.1.128:1234).")
@click.option("--bind", metavar="IP:PORT", help="Where to receive the stream (default 0.0.0.0:5678).")
@click.option("--interface", metavar="IP", help="Address of the network interface for the multicast stream.")
@click.option("--observer", is_flag=True, help="Only listen to a multicast stream; never drive the sensor.")
@click.option("--timestamp-filename/--no-timestamp-filename", default=True, show_default=True,
              help="Add the start time to the file name.")
@click.option("--overwrite", is_flag=True, help="Replace existing files.")
@click.option("--frames-per-file", type=click.IntRange(min=1), help="Split into a new file after N frames.")
@click.option("--duration-per-file", type=click.IntRange(min=1), help="Split after this many seconds.")
@click.option("--size-per-file-mb", type=click.IntRange(min=1), help="Split at this size (MB).")
@click.option("--max-frames", type=click.IntRange(min=1), help="Stop after N frames.")
@click.option("--max-duration", type=click.IntRange(min=1), help="Stop after this many seconds.")
@click.option("--max-size-mb", type=click.IntRange(min=1), help="Stop at this total size (MB).")
@click.option("--timeout", type=click.FloatRange(min=0.1), default=10.0, show_default=True,
              help="Give up when no frame arrives for this many seconds.")
@click.option("-q", "--quiet", is_flag=True, help="No live line, only the summary.")
def record(output, use_sim, sim_args, config_path, sensor, bind, interface, observer, timestamp_filename, overwrite,
           frames_per_file, duration_per_file, size_per_file_mb, max_frames, max_duration, max_size_mb, timeout,
           quiet) -> None:
    """Record frames from a sensor or the simulator to .ostl files.

    A live line shows frames, frame rate, points per frame and the drops
    (frames missing from the counter, ramps lost within frames, drops the
    sensor counted, frames with a stale sensor state). Ctrl+C ends the
    recording and finalises the file.

    \b
    Examples:
      ostrel record --sim -o sim.ostl --max-frames 50 --no-timestamp-filename
      ostrel record --sensor 192.168.1.128:1234 -o drive.ostl --frames-per-file 600
      ostrel record --config client.json -o drive.ostl --max-duration 60
    """
    from ostrel.live import sensor_config
    from ostrel.progress import status_line
    from ostrel.record import record as run

    if use_sim and (config_path or sensor or bind or interface or observer):
        raise UserError("--sim starts its own simulator: leave out --config, --sensor, --bind, --interface "
                        "and --observer")
    config = None if use_sim else sensor_config(config_path, sensor, bind, observer, interface)
    options = {"timestamp_filename": timestamp_filename, "overwrite": overwrite,
               "frames_per_file": frames_per_file, "duration_per_file": duration_per_file,
               "size_per_file_mb": size_per_file_mb, "max_total_frames": max_frames,
               "max_total_duration": max_duration, "max_total_size_mb": max_size_mb}
    with status_line(disabled=quiet) as show:
        tally, recorder = run(output=output, recorder_options=options, use_sim=use_sim, config=config,
                              sim_args=list(sim_args), timeout=timeout, on_frame=lambda t: show(t.line()))
    files = recorder.split_count
    click.echo(f"Recorded {recorder.frames_recorded} frames into {files} file{'s' if files != 1 else ''} "
               f"(last: {recorder.current_file_path}) - {tally.reason}")
    click.echo(f"  {tally.line()}")


# --------------------------------------------------------------- replay-peaks

@cli.command("replay-peaks", context_settings=CONTEXT)
@click.argument("capture", type=click.Path())
@click.option("--config", "config_path", type=click.Path(dir_okay=False),
              help="Client configuration (JSON) to replay with; default: the library's defaults.")
@click.option("--diagnostic/--no-diagnostic", default=None,
              help="Keep every point with its drop reason, or only the valid ones (default: as the "
                   "configuration says; the defaults keep only valid points).")
@click.option("-o", "--output", type=click.Path(dir_okay=False), help="Write the frames to this recording (.ostl).")
@click.option("--timestamp-filename/--no-timestamp-filename", default=True, show_default=True,
              help="-o: add the start time to the file name.")
@click.option("--overwrite", is_flag=True, help="-o: replace an existing file.")
@click.option("--max-frames", type=click.IntRange(min=1), help="Stop after N frames.")
@click.option("-q", "--quiet", is_flag=True, help="No line per frame, only the summary.")
def replay_peaks(capture, config_path, diagnostic, output, timestamp_filename, overwrite, max_frames, quiet) -> None:
    """Reprocess a raw peak capture (the file a client's diagnostic capture
    writes) through the pipeline, with the configuration the client ran with
    or any other, and show each frame or write the frames to a recording.

    With the client's own configuration the frames equal the ones it
    produced while capturing (time-sync figures aside); other settings show
    what they would have made of the same raw peaks. Also installed as the
    `ostrel_peaks_playback` command.

    \b
    Examples:
      ostrel replay-peaks capture.ostl --config client.json
      ostrel replay-peaks capture.ostl --diagnostic -o replayed.ostl --no-timestamp-filename
      ostrel_peaks_playback capture.ostl --config tuned.json -q -o tuned.ostl
    """
    from ostrel.progress import status_line
    from ostrel.replay_peaks import frame_line, replay, replay_config

    config = replay_config(config_path, diagnostic)
    options = {"timestamp_filename": timestamp_filename, "overwrite": overwrite}
    # The lines per frame show the progress themselves; a quiet run gets a live line instead.
    with status_line(disabled=not quiet) as show:
        def on_frame(frame, tally):
            if quiet:
                show(tally.line())
            else:
                click.echo(frame_line(frame))

        tally, recorder = replay(capture, config=config, output=output, recorder_options=options,
                                 max_frames=max_frames, on_frame=on_frame)
    click.echo(f"{capture}: replayed {tally.frames} frames from {tally.heartbeats} heartbeats and "
               f"{tally.peaks_messages} peaks messages in {tally.wall_s:.2f} s - {tally.reason}")
    click.echo(f"  {tally.line()}")
    if recorder is not None:
        click.echo(f"  recorded {recorder.frames_recorded} frames into {recorder.current_file_path}")


def peaks_playback_main() -> None:
    """Entry point of the `ostrel_peaks_playback` console script: the
    replay-peaks command on its own."""
    from ostrel import errors

    errors.PROGRAM = "ostrel_peaks_playback"
    _init_logging(0, "replay-peaks")
    try:
        replay_peaks.main(prog_name="ostrel_peaks_playback")
    except KeyboardInterrupt:
        click.echo("ostrel_peaks_playback: interrupted", err=True)
        sys.exit(130)


def main() -> None:
    try:
        cli.main(prog_name="ostrel")
    except KeyboardInterrupt:
        click.echo("ostrel: interrupted", err=True)
        sys.exit(130)
