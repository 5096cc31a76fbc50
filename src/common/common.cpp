// The file and backup layer: owner-only files, ownership, backups.
