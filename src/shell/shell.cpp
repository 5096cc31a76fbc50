// The shell: start-up, dispatcher, commands and state.
