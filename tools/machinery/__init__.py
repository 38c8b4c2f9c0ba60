"""The release machinery's rules, each written once: how a command is run
and its failure named, how options are read, gpg's keys and signatures,
what a release set holds, and each repository format, under the tools
that people run (tools/publish)."""
