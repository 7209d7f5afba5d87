from ostrel.cli import main

main()
