"""How the tool reports a user's mistake: one line on standard error and a
non-zero exit, never a traceback."""

import click

# The name errors are printed under: the tool's, or that of a console script
# that runs one of its commands on its own.
PROGRAM = "ostrel"


class UserError(click.ClickException):
    """A problem the user can fix (a missing file, a bad option, a corrupt
    recording, an unreachable sensor). Printed as "ostrel: error: ..."."""

    exit_code = 1

    def __init__(self, message: str) -> None:
        # Library messages may span lines (validation lists, conversion hints);
        # the first line names the problem, the rest is detail worth keeping.
        super().__init__(" ".join(part.strip() for part in str(message).splitlines() if part.strip()))

    def show(self, file=None) -> None:  # noqa: D102 - click's hook
        click.echo(f"{PROGRAM}: error: {self.format_message()}", err=True, file=file)


class MissingDependency(UserError):
    """An optional Python package that a subcommand needs is not installed."""

    def __init__(self, package: str, what: str) -> None:
        super().__init__(f"{what} needs the Python package '{package}': pip install 'ostrel_api[tools]'")


def require(module: str, package: str, what: str):
    """Imports `module`, or stops with the install hint for `package`."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise MissingDependency(package, what) from error
