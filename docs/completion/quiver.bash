# bash completion for quiver(1): the commands, the options of each command,
# files and folders for the operands and option values that name them.
# Needs bash alone (bash-completion's helpers are not used).

# The options of a command, as `quiver COMMAND --help` lists them.
_quiver_options()
{
    case $1 in
        sha1) ;;
        inspect) echo "--cache --log" ;;
        plan) echo "--staging --ca-bundle --log" ;;
        publish)
            echo "--base-url --component --version --out --product-manifest --channel" \
                "--group --progress --released --lzma --threads --sign-key --expires --log"
            ;;
        sync) echo "--staging --cache --ca-bundle --no-wait --log" ;;
        keygen) echo "--sign" ;;
        unseal) echo "--secret-key" ;;
        verify) echo "--trusted-key --ca-bundle --log" ;;
        prune) echo "--out --keep --grace --dry-run --no-wait --sign-key --expires --log" ;;
        sign) echo "--sign-key --base-url --out --product-manifest --channel --expires --log" ;;
    esac
}

# Whether the option $1 takes a value.
_quiver_takes_value()
{
    case $1 in
        --cache | --log | --staging | --ca-bundle | --base-url | --component | --version | \
            --out | --product-manifest | --channel | --group | --progress | --released | \
            --lzma | --threads | --sign | --secret-key | --trusted-key | --keep | --grace | \
            --sign-key | --expires)
            return 0
            ;;
    esac
    return 1
}

# COMPREPLY: the files (or with "-d", the folders) that begin with $2.
_quiver_paths()
{
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    if [[ $1 == -d ]]; then
        COMPREPLY=($(compgen -d -- "$2"))
    else
        COMPREPLY=($(compgen -f -- "$2"))
    fi
}

_quiver()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    local commands="sha1 inspect plan publish sync keygen unseal verify prune sign help"
    local common="-h --help -q --quiet -v --verbose"
    COMPREPLY=()
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--log=FILE": bash splits the word at "=" (COMP_WORDBREAKS).
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=""
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # The command: the first word that is no option.
    local i command="" at=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            command=${COMP_WORDS[i]}
            at=$i
            break
        fi
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$common --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return 0
    fi
    if [[ $command == help ]]; then
        ((COMP_CWORD == at + 1)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return 0
    fi

    # The value of an option.
    if _quiver_takes_value "$prev" && [[ " $(_quiver_options "$command") " == *" $prev "* ]]; then
        case $prev in
            --cache | --log | --ca-bundle | --sign | --secret-key | --sign-key) _quiver_paths -f "$cur" ;;
            --staging | --out) _quiver_paths -d "$cur" ;;
            --lzma) COMPREPLY=($(compgen -W "off 0 1 2 3 4 5 6 7 8 9" -- "$cur")) ;;
        esac
        return 0
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_quiver_options "$command") $common" -- "$cur"))
        return 0
    fi

    # An operand: which one, counting those before it.
    local operand=0 ended=""
    for ((i = at + 1; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if [[ -n $ended || $word == - || $word != -* ]]; then
            [[ $word == = || ${COMP_WORDS[i - 1]} == = ]] && continue
            ((operand++))
        elif [[ $word == -- ]]; then
            ended=yes
        elif _quiver_takes_value "$word" && [[ ${COMP_WORDS[i + 1]} != = ]]; then
            ((i++))
        fi
    done
    case $command in
        sha1 | unseal | keygen) _quiver_paths -f "$cur" ;;
        inspect | publish) _quiver_paths -d "$cur" ;;
        plan) if ((operand == 0)); then _quiver_paths -f "$cur"; else _quiver_paths -d "$cur"; fi ;;
        sync) ((operand == 2)) && _quiver_paths -d "$cur" ;;
    esac
    return 0
}

complete -F _quiver quiver
